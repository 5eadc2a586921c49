// libFuzzer target for the JSON reader and writer.
//
// Every input is fed, unchanged, through several readers: the generic value,
// a few typed records declared with the same machinery the real documents
// use, and the generic value again with the text wrapped inside a record (as
// a skipped unknown member and as a metadata member). The checks are
// properties that must hold for any bytes at all:
//   - whatever reads, written compactly, reads back to an equal value and
//     writes the same bytes again; the written text is valid UTF-8 with no
//     raw control byte;
//   - a text that reads as a generic value is valid UTF-8 throughout, and
//     the check that builds nothing gives the same verdict, message and
//     position as the generic value on every text;
//   - a failure carries a non-empty, valid UTF-8 message and, for texts read
//     with positions, a line and column that name a real place in the text;
//     failures of documents rebuilt from a generic value carry none;
//   - what the generic reader accepts, the skipping reader accepts too, and a
//     metadata member holds exactly the value read on its own (or fails with
//     the nesting limit when the extra two levels push it past 127);
//   - a record read from text and from the generic value of that text gives
//     the same record;
//   - the writer escapes strings and lays out doubles exactly as documented.
// A broken property prints what broke and aborts, so libFuzzer keeps the
// input as a crash artifact.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/error.hpp"
#include "nomvik_data/ids.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/json_value.hpp"
#include "nomvik_data/text.hpp"
#include "../core/tests/json_oracle.hpp"

namespace nd = nomvik_data;
namespace json = nomvik_data::json;

// ---------------------------------------------------------------------------
// Records. Probe, Strict, Bare and Kind mirror the records the conformance reading
// vectors are written against; Mixed adds the container shapes they leave out
// (sets, identifier-keyed maps, nested records, skip-on-output flags, small
// and signed integers, a generic member, a one-member record and a
// three-value enumeration, whose messages list names differently).

namespace fz {

enum class Kind { Alpha, BetaGamma };
enum class Level { Low, Mid, High };

struct Strict {
  std::uint8_t a = 0;
  std::optional<std::string> b;
};

struct Bare {};

struct Single {
  bool on = false;
};

struct Probe {
  nd::SampleId id;
  std::uint32_t count = 0;
  std::int64_t offset = 0;
  std::uint64_t total = 0;
  double ratio = 0.0;
  std::vector<nd::SampleId> labels;
  Kind kind = Kind::Alpha;
  std::optional<std::string> note;
  bool enabled = false;
  std::optional<Strict> inner;
  json::Object metadata;
};

struct Mixed {
  std::uint16_t small = 0;
  std::int32_t delta = 0;
  std::set<nd::GroupId> groups;
  std::map<nd::SourceId, std::vector<double>> series;
  std::map<std::string, Strict> parts;
  std::optional<Kind> mode;
  bool flag = false;
  std::vector<Probe> probes;
  json::Value extra;
  std::optional<nd::TypeId> type_id;
  std::optional<Level> level;
  std::vector<Single> singles;
};

}  // namespace fz

template <>
struct nomvik_data::json::EnumInfo<fz::Kind> {
  static constexpr std::string_view name = "Kind";
  static constexpr std::array<std::string_view, 2> names = {"alpha", "beta_gamma"};
};

template <>
struct nomvik_data::json::EnumInfo<fz::Level> {
  static constexpr std::string_view name = "Level";
  static constexpr std::array<std::string_view, 3> names = {"low", "mid", "high"};
};

template <>
struct nomvik_data::json::RecordInfo<fz::Single> {
  static constexpr std::string_view name = "Single";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto members = std::make_tuple(member("on", &fz::Single::on));
};

template <>
struct nomvik_data::json::RecordInfo<fz::Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto members = std::make_tuple(member("a", &fz::Strict::a), member("b", &fz::Strict::b));
};

template <>
struct nomvik_data::json::RecordInfo<fz::Bare> {
  static constexpr std::string_view name = "Bare";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto members = std::tuple<>();
};

template <>
struct nomvik_data::json::RecordInfo<fz::Probe> {
  using P = fz::Probe;
  static constexpr std::string_view name = "Probe";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("id", &P::id), member("count", &P::count), member("offset", &P::offset, kDefault),
      member("total", &P::total, kDefault), member("ratio", &P::ratio, kDefault),
      member("labels", &P::labels, kDefault), member("kind", &P::kind), member("note", &P::note),
      member("enabled", &P::enabled, kDefault), member("inner", &P::inner), member("metadata", &P::metadata, kDefault));
};

template <>
struct nomvik_data::json::RecordInfo<fz::Mixed> {
  using M = fz::Mixed;
  static constexpr std::string_view name = "Mixed";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto members = std::make_tuple(
      member("small", &M::small), member("delta", &M::delta, kDefault),
      member("groups", &M::groups, kDefault | kSkipIfEmpty), member("series", &M::series, kDefault | kSkipIfEmpty),
      member("parts", &M::parts, kDefault), member("mode", &M::mode, kSkipIfNone),
      member("flag", &M::flag, kDefault | kSkipIfFalse), member("probes", &M::probes, kDefault | kSkipIfEmpty),
      member("extra", &M::extra, kDefault), member("type_id", &M::type_id),
      member("level", &M::level, kSkipIfNone), member("singles", &M::singles, kDefault));
};

namespace {

std::string_view g_input;

// Prints the broken property with the input (escaped, cut to a readable
// length) and aborts so libFuzzer saves the input.
[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "\n*** property broken: %s\n*** input (%zu bytes): \"", what.c_str(), g_input.size());
  std::size_t shown = g_input.size() < 400 ? g_input.size() : 400;
  for (std::size_t k = 0; k < shown; ++k) {
    unsigned char c = static_cast<unsigned char>(g_input[k]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') std::fputc(c, stderr);
    else std::fprintf(stderr, "\\x%02x", c);
  }
  std::fprintf(stderr, "\"%s\n", shown < g_input.size() ? "..." : "");
  std::abort();
}

void require(bool ok, const std::string& what) {
  if (!ok) broken(what);
}

// An independent UTF-8 check (the reader has its own): shortest forms only,
// no encoded surrogates, nothing above U+10FFFF.
bool utf8_ok(std::string_view s) {
  std::size_t k = 0;
  while (k < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x80) {
      ++k;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1Fu, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0Fu, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - k < len) return false;
    for (std::size_t j = 1; j < len; ++j) {
      unsigned char d = static_cast<unsigned char>(s[k + j]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    k += len;
  }
  return true;
}

bool has_control_byte(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) < 0x20) return true;
  return false;
}

// Exact equality, doubles compared bit for bit (so 0.0 and -0.0 differ).
bool same(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Value::Type::Null: return true;
    case json::Value::Type::Bool: return a.as_bool() == b.as_bool();
    case json::Value::Type::UInt: return a.as_uint() == b.as_uint();
    case json::Value::Type::Int: return a.as_int() == b.as_int();
    case json::Value::Type::Double: {
      double x = a.as_double(), y = b.as_double();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case json::Value::Type::String: return a.as_string() == b.as_string();
    case json::Value::Type::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k)
        if (!same(x[k], y[k])) return false;
      return true;
    }
    case json::Value::Type::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
      return true;
    }
  }
  return false;
}

// Nesting depth: 0 for a scalar, 1 for a container of scalars, ...
std::size_t depth(const json::Value& v) {
  std::size_t inner = 0;
  if (v.is_array()) {
    for (const auto& x : v.as_array()) inner = std::max(inner, depth(x));
    return inner + 1;
  }
  if (v.is_object()) {
    for (const auto& [k, x] : v.as_object()) inner = std::max(inner, depth(x));
    return inner + 1;
  }
  return 0;
}

// The message part of a failure, without its position.
std::string bare_message(const nd::DataError& e) { return e.json_error().message; }

// A failure read from `text`: a serialization error with a usable message,
// and (with positions) a line and column that name an index of the text.
void check_failure(std::string_view text, const nd::DataError& e, bool positions, const char* who) {
  const std::string w = who;
  require(e.kind() == nd::DataError::Kind::Serialization, w + ": failure is not a serialization error");
  const nd::JsonError& je = e.json_error();
  require(!je.message.empty(), w + ": empty message");
  require(utf8_ok(je.message), w + ": message is not valid UTF-8");
  require(utf8_ok(e.message()), w + ": display text is not valid UTF-8");
  if (!positions) {
    require(je.line == 0, w + ": a document rebuilt from a value reports a position");
    return;
  }
  require(je.line >= 1, w + ": no line in \"" + je.display() + "\"");
  std::size_t start = 0;
  for (std::size_t l = 1; l < je.line; ++l) {
    std::size_t nl = text.find('\n', start);
    require(nl != std::string_view::npos, w + ": line past the end of the text in \"" + je.display() + "\"");
    start = nl + 1;
  }
  require(je.column <= text.size() - start, w + ": column past the end of the text in \"" + je.display() + "\"");
  require(text.substr(start, je.column).find('\n') == std::string_view::npos,
          w + ": column past the end of its line in \"" + je.display() + "\"");
  // The descriptor the binding hands to Python must itself be readable JSON
  // carrying the same message.
  std::string dj = nd::descriptor_json(e.descriptor());
  auto back = json::parse_value(dj);
  require(back.ok(), w + ": descriptor JSON does not read back");
  const json::Value* msg = back.value().find("message");
  require(msg && msg->is_string() && msg->as_string() == e.message(), w + ": descriptor message differs");
}

// The writer's double notation, checked on the text it wrote for v.
void check_double_text(double v, const std::string& s) {
  if (!std::isfinite(v)) {
    require(s == "null", "non-finite double not written as null");
    return;
  }
  require(!s.empty(), "empty double text");
  // Reads back to exactly v (with the C library, not the reader under test).
  char* end = nullptr;
  double back = std::strtod(s.c_str(), &end);
  require(end == s.c_str() + s.size(), "double text \"" + s + "\" is not a number");
  require(std::memcmp(&back, &v, sizeof v) == 0, "double text \"" + s + "\" does not read back");
  if (v == 0.0) {
    require(s == (std::signbit(v) ? "-0.0" : "0.0"), "zero written as \"" + s + "\"");
    return;
  }
  std::size_t k = 0;
  if (s[0] == '-') ++k;
  require((s[0] == '-') == (v < 0), "sign of \"" + s + "\"");
  std::size_t epos = s.find('e');
  std::string_view mant(s.data() + k, (epos == std::string::npos ? s.size() : epos) - k);
  // Significant digits and the decimal exponent of the first one.
  std::string digits;
  int point = -1;  // digits before the point
  for (std::size_t j = 0; j < mant.size(); ++j) {
    if (mant[j] == '.') {
      require(point < 0, "two points in \"" + s + "\"");
      point = static_cast<int>(j);
      continue;
    }
    require(mant[j] >= '0' && mant[j] <= '9', "stray byte in \"" + s + "\"");
    digits.push_back(mant[j]);
  }
  if (point < 0) point = static_cast<int>(digits.size());
  std::size_t lead = digits.find_first_not_of('0');
  require(lead != std::string::npos, "non-zero written without a digit: \"" + s + "\"");
  std::size_t last = digits.find_last_not_of('0');
  std::string sig = digits.substr(lead, last - lead + 1);
  int e = point - 1 - static_cast<int>(lead);
  require(sig.size() <= 17, "more than 17 significant digits in \"" + s + "\"");
  if (epos == std::string::npos) {
    require(e >= -5 && e <= 15, "plain notation outside exponents -5..15: \"" + s + "\"");
    // "0.000ddd" below one, "ddd.ddd" or "ddd.0" otherwise.
    require(mant.find('.') != std::string_view::npos, "plain notation without a point: \"" + s + "\"");
    std::string_view frac = mant.substr(mant.find('.') + 1);
    std::string_view whole = mant.substr(0, mant.find('.'));
    require(!frac.empty() && (frac == "0" || frac.back() != '0'), "fraction of \"" + s + "\"");
    require(whole == "0" || whole[0] != '0', "leading zero in \"" + s + "\"");
    if (e < 0) require(whole == "0", "value below one without \"0.\": \"" + s + "\"");
  } else {
    // d[.ddd]e(+|-)n with no padding anywhere; the mantissa's own exponent
    // is then 0 and n is the value's.
    require(mant[0] != '0' && (mant.size() == 1 || (mant[1] == '.' && mant.size() > 2 && mant.back() != '0')),
            "mantissa of \"" + s + "\"");
    std::string_view ex(s.data() + epos + 1, s.size() - epos - 1);
    require(ex.size() >= 2 && (ex[0] == '+' || ex[0] == '-') && ex[1] != '0', "exponent of \"" + s + "\"");
    int n = std::atoi(std::string(ex.substr(1)).c_str());
    e = ex[0] == '-' ? -n : n;
    require(e < -5 || e > 15, "scientific notation inside exponents -5..15: \"" + s + "\"");
  }
  // Shortest: if the correctly rounded text one digit shorter reads back to
  // v, the writer used a digit too many.
  if (sig.size() > 1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(sig.size()) - 2, v);
    double shorter = std::strtod(buf, nullptr);
    require(std::memcmp(&shorter, &v, sizeof v) != 0, "\"" + s + "\" is not the shortest: " + buf + " reads back too");
  }
  // The message notation never fails and reads back too.
  std::string m = json::format_double_in_message(v);
  double mback = std::strtod(m.c_str(), &end);
  require(end == m.c_str() + m.size() && std::memcmp(&mback, &v, sizeof v) == 0,
          "message notation \"" + m + "\" does not read back");
}

// Every string held by a value (keys included) goes through the text helpers
// the naming rules use; every double through the notation check.
void check_scalars(const json::Value& v) {
  auto text = [](const std::string& s) {
    std::string_view t = nd::trim_white_space(s);
    require(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size(), "trimmed view outside its text");
    require(utf8_ok(t), "trimming split a character");
    require(nd::is_blank(s) == t.empty(), "is_blank disagrees with trimming");
  };
  switch (v.type()) {
    case json::Value::Type::Double: check_double_text(v.as_double(), json::format_double(v.as_double())); break;
    case json::Value::Type::String: text(v.as_string()); break;
    case json::Value::Type::Array:
      for (const auto& x : v.as_array()) check_scalars(x);
      break;
    case json::Value::Type::Object:
      for (const auto& [k, x] : v.as_object()) {
        text(k);
        check_scalars(x);
      }
      break;
    default: break;
  }
}


// ---------------------------------------------------------------------------
// The properties.

// The generic value: round trip, and the text it came from was valid UTF-8.
std::optional<json::Value> fuzz_generic(std::string_view text) {
  auto r = json::parse_value(text);
  if (!r.ok()) {
    check_failure(text, r.error(), true, "parse_value");
    return std::nullopt;
  }
  const json::Value& v = r.value();
  require(utf8_ok(text), "parse_value accepted a text that is not valid UTF-8");
  std::string w1 = json::to_json(v);
  require(utf8_ok(w1), "to_json wrote invalid UTF-8");
  require(!has_control_byte(w1), "to_json wrote a raw control byte");
  auto r2 = json::parse_value(w1);
  if (!r2.ok()) broken("written value does not read back: " + r2.error().json_error().display() + " in " + w1);
  require(same(v, r2.value()), "written value reads back different: " + w1);
  require(json::to_json(r2.value()) == w1, "second writing differs: " + w1);
  check_scalars(v);
  return r.value();
}

// The check that builds nothing accepts exactly what the generic value reads,
// stops at the same place and fails with the same message and position.
void fuzz_check_value(std::string_view text) {
  json::Reader read(text), check(text);
  json::Value v;
  const bool read_ok = read.read_value(v) && read.end_document();
  const bool check_ok = check.check_value() && check.end_document();
  require(read_ok == check_ok, "check_value and read_value disagree on the verdict");
  if (read_ok) {
    require(read.index() == check.index(), "check_value stopped elsewhere than read_value");
    return;
  }
  const nd::JsonError a = read.error(), b = check.error();
  require(a.message == b.message && a.line == b.line && a.column == b.column && a.offset == b.offset,
          "check_value failed otherwise than read_value: " + b.display() + " against " + a.display());
}

// A typed record from the text: round trip through its written form, and a
// failure well formed. Returns the written form when it read.
template <class T>
std::optional<std::string> fuzz_record(std::string_view text, const char* who) {
  auto r = json::read_document<T>(text);
  if (!r.ok()) {
    check_failure(text, r.error(), true, who);
    return std::nullopt;
  }
  std::string w1 = json::write_document(r.value());
  const std::string w = who;
  require(utf8_ok(w1), w + ": wrote invalid UTF-8");
  require(!has_control_byte(w1), w + ": wrote a raw control byte");
  auto r2 = json::read_document<T>(w1);
  if (!r2.ok()) broken(w + ": written record does not read back: " + r2.error().json_error().display() + " in " + w1);
  require(json::write_document(r2.value()) == w1, w + ": second writing differs: " + w1);
  // Whatever the writer produced is JSON to the generic reader as well.
  auto g = json::parse_value(w1);
  if (!g.ok()) broken(w + ": written record is not JSON to the generic reader: " + g.error().json_error().display());
  return w1;
}

// The same record read from the generic value of a text: no positions, and
// when the text itself read, the same record.
template <class T>
void fuzz_from_value(std::string_view text, const json::Value& v, const std::optional<std::string>& from_text,
                     const char* who) {
  auto r = json::read_from_value<T>(v);
  const std::string w = who;
  if (!r.ok()) {
    check_failure(text, r.error(), false, who);
    require(!from_text, w + ": reads from the text but not from its value: " + r.error().json_error().display());
    return;
  }
  std::string w1 = json::write_document(r.value());
  auto r2 = json::read_document<T>(w1);
  if (!r2.ok()) broken(w + ": record read from a value does not read back: " + r2.error().json_error().display());
  require(json::write_document(r2.value()) == w1, w + ": second writing differs: " + w1);
  if (from_text) require(*from_text == w1, w + ": text and value give different records: " + *from_text + " vs " + w1);
}

// The text embedded in a record: skipped as an unknown member, and read as a
// metadata member.
void fuzz_embedded(std::string_view text, const std::optional<json::Value>& v) {
  std::string skipped = "{\"zz\":";
  skipped.append(text);
  skipped += ",\"id\":\"p\",\"count\":1,\"kind\":\"alpha\"}";
  auto s = json::read_document<fz::Probe>(skipped);
  if (!s.ok()) {
    check_failure(skipped, s.error(), true, "skipped member");
    require(!v, "a value the generic reader takes fails as a skipped member: " + s.error().json_error().display());
  }

  std::string meta = "{\"id\":\"p\",\"count\":1,\"kind\":\"alpha\",\"metadata\":{\"k\":";
  meta.append(text);
  meta += "}}";
  auto m = json::read_document<fz::Probe>(meta);
  if (!m.ok()) check_failure(meta, m.error(), true, "metadata member");
  if (!v) return;
  // The metadata object is level 2, so the value's own containers start at
  // level 3 and the limit of 127 leaves it 125 levels.
  if (depth(*v) <= 125) {
    if (!m.ok()) broken("a value the generic reader takes fails as metadata: " + m.error().json_error().display());
    auto it = m.value().metadata.find("k");
    require(it != m.value().metadata.end() && m.value().metadata.size() == 1, "metadata member lost");
    require(same(it->second, *v), "metadata member differs from the value read on its own");
  } else {
    require(!m.ok() && bare_message(m.error()) == "recursion limit exceeded",
            "a value nested past the limit reads as metadata");
  }
}

// The raw input as a string: the writer's escaping, and reading back exactly
// the same bytes when they are valid UTF-8.
void fuzz_string_writer(std::string_view data) {
  json::Writer w;
  w.string(data);
  std::string out = w.take();
  require(out == json_oracle::escaped_string(data), "string escaping differs");
  auto r = json::parse_value(out);
  if (utf8_ok(data)) {
    if (!r.ok()) broken("a written string does not read back: " + r.error().json_error().display());
    require(r.value().is_string() && r.value().as_string() == data, "a written string reads back different");
  } else {
    require(!r.ok(), "a string of invalid UTF-8 reads back");
    check_failure(out, r.error(), true, "written string");
  }
}

// The first eight bytes as a double: its notation.
void fuzz_double_bits(std::string_view data) {
  if (data.size() < 8) return;
  double d;
  std::memcpy(&d, data.data(), sizeof d);
  std::string s = json::format_double(d);
  check_double_text(d, s);
  if (!std::isfinite(d)) return;
  // The reader gives the same double back, and as a double: the notation
  // always has a point or an exponent, so it never reads as an integer.
  auto r = json::parse_value(s);
  if (!r.ok()) broken("double text \"" + s + "\" does not read: " + r.error().json_error().display());
  require(r.value().type() == json::Value::Type::Double, "double text \"" + s + "\" reads as another type");
  double back = r.value().as_double();
  require(std::memcmp(&back, &d, sizeof d) == 0, "double text \"" + s + "\" reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  g_input = text;

  std::optional<json::Value> v = fuzz_generic(text);
  fuzz_check_value(text);

  auto probe = fuzz_record<fz::Probe>(text, "Probe");
  auto strict = fuzz_record<fz::Strict>(text, "Strict");
  auto bare = fuzz_record<fz::Bare>(text, "Bare");
  auto kind = fuzz_record<fz::Kind>(text, "Kind");
  auto mixed = fuzz_record<fz::Mixed>(text, "Mixed");
  auto id = fuzz_record<nd::SampleId>(text, "identifier");
  auto labels = fuzz_record<std::vector<nd::SampleId>>(text, "list of identifiers");
  auto table = fuzz_record<std::map<nd::SourceId, std::optional<std::int64_t>>>(text, "map of identifiers");

  // A record read from the text and from the text's value agree only when
  // the text read as a value too (the skipping reader takes a little more
  // than the generic one, and the generic one keeps only the last of a
  // repeated member).
  if (v) {
    fuzz_from_value<fz::Probe>(text, *v, probe, "Probe from value");
    fuzz_from_value<fz::Strict>(text, *v, strict, "Strict from value");
    fuzz_from_value<fz::Bare>(text, *v, bare, "Bare from value");
    fuzz_from_value<fz::Kind>(text, *v, kind, "Kind from value");
    fuzz_from_value<fz::Mixed>(text, *v, mixed, "Mixed from value");
    fuzz_from_value<nd::SampleId>(text, *v, id, "identifier from value");
    fuzz_from_value<std::vector<nd::SampleId>>(text, *v, labels, "list of identifiers from value");
    fuzz_from_value<std::map<nd::SourceId, std::optional<std::int64_t>>>(text, *v, table,
                                                                         "map of identifiers from value");
  }

  fuzz_embedded(text, v);
  fuzz_string_writer(text);
  fuzz_double_bits(text);
  return 0;
}
