/*
 * Turns JSON text into values and checks, and values back into text. Doubles are formatted through
 * their shortest round-trip digits, and strings are written with the fewest escapes. Reader
 * failures record a message, a stop position and a stop kind; locate() and path_at() turn these
 * into a line, column, offset and member path only when the error is asked for. Free values are
 * read, checked or skipped by a single iterative walk whose grammar and sink are template
 * parameters. Typed reads (bool, integers in a range, doubles, strings, enum variants) fail with
 * messages naming what was found and what was expected.
 */
#include "nomvik_data/json.hpp"

#include "nomvik_data/text.hpp"
#include "text_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace nomvik_data::json {

namespace {

// Message texts shared by the reader's failure paths, so the same fault always reads the same way
// wherever it is met.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kExpectedValue = "expected value";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// -1 for any byte that is not a hex digit; the escape readers treat a negative result as an
// invalid escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes, e.g. 0xE9 becomes 0xC3 0xA9. In this document it is
// only given non-surrogates up to 0x10FFFF, from the escape reader.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Shortest round-trip digits of a finite non-zero |v|, and the decimal
// exponent of the first digit.
void shortest_digits(double v, std::string& digits, int& exponent) {
  // A double in scientific form needs about 24 bytes at most, so 40 always holds it; with no
  // precision given, to_chars picks the shortest digits that read back to the same value.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  // E.g. 123.456 prints as "1.23456e+02": the digits before 'e', without the point, give "123456",
  // and the exponent is 2.
  std::size_t epos = s.find('e');
  digits.clear();
  for (std::size_t k = 0; k < epos; ++k)
    if (s[k] != '.') digits.push_back(s[k]);
  exponent = 0;
  // The '+' is stepped over because from_chars for integers accepts a leading '-' but not a '+'.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
}

// Digits laid out positionally: "123.456", "0.00001", "1000.0".
void append_positional(std::string& out, const std::string& digits, int e) {
  // e is the power of ten of the first digit. Worked: digits "1", e = -5 gives "0." plus 4 zeros
  // plus "1" = "0.00001"; digits "1", e = 3 gives "1000.0"; digits "123456", e = 2 gives
  // "123.456".
  int nd = static_cast<int>(digits.size());
  if (e < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(digits);
  } else if (e >= nd - 1) {
    out.append(digits);
    out.append(static_cast<std::size_t>(e - (nd - 1)), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(e + 1), std::string::npos);
  }
}

// Wording of a number in a type or value message, e.g. "integer `7`" or "floating point `0.5`".
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::UInt: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Double: break;
  }
  return "floating point `" + format_double_in_message(n.d) + "`";
}

}  // namespace

// ---------------------------------------------------------------------------
// Formatting

void append_double(std::string& out, double v) {
  // NaN and infinities have no JSON form and are written as null. Zero keeps its sign so that -0.0
  // reads back as negative zero.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0.0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  std::string digits;
  int e = 0;
  shortest_digits(v, digits, e);
  if (v < 0) out.push_back('-');
  // Exponents from -5 to 15 are written positionally, others in scientific form: 1e15 gives
  // "1000000000000000.0", 1e16 gives "1e+16", 1.5e-7 gives "1.5e-7".
  if (e >= -5 && e <= 15) {
    append_positional(out, digits, e);
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  out.append(std::to_string(e < 0 ? -e : e));
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

// For messages, unlike append_double: non-finite values are named and large or small values are
// always positional, so 1e20 gives "100000000000000000000.0".
std::string format_double_in_message(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string digits;
  int e = 0;
  shortest_digits(v, digits, e);
  std::string out;
  if (v < 0) out.push_back('-');
  append_positional(out, digits, e);
  return out;
}

namespace {

struct CodePointRange {
  std::uint32_t lo, hi;
};

// Code points a quoted string shows escaped: separators, control, format,
// private-use and unassigned characters, and combining marks (which would
// otherwise fuse with the quote before them).
constexpr CodePointRange kEscapedRanges[] = {
#include "unicode_escape_table.inc"
};

// Binary search for the first range whose upper bound is at least cp, then a check that cp is not
// below its lower bound. It relies on the included table being sorted ascending with no overlaps.
bool shown_escaped(std::uint32_t cp) {
  std::size_t lo = 0, hi = std::size(kEscapedRanges);
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (kEscapedRanges[mid].hi < cp) lo = mid + 1;
    else hi = mid;
  }
  return lo < std::size(kEscapedRanges) && kEscapedRanges[lo].lo <= cp;
}

}  // namespace

std::string quote_in_message(std::string_view s) {
  std::string out = "string \"";
  std::size_t k = 0;
  while (k < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    switch (c) {
      case '\0': out.append("\\0"); ++k; continue;
      case '\t': out.append("\\t"); ++k; continue;
      case '\r': out.append("\\r"); ++k; continue;
      case '\n': out.append("\\n"); ++k; continue;
      case '\\': out.append("\\\\"); ++k; continue;
      case '"': out.append("\\\""); ++k; continue;
      default: break;
    }
    // Strings reaching a message were read as valid UTF-8.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (k + len > s.size()) len = s.size() - k;
    // Keeps the payload bits of the lead byte: the mask is 0x1F for 2 bytes, 0x0F for 3 and 0x07
    // for 4.
    std::uint32_t cp = len == 1 ? c : c & (0xFFu >> (len + 1));
    for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[k + j]) & 0x3F);
    if (shown_escaped(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out.append(buf);
    } else {
      out.append(s.data() + k, len);
    }
    k += len;
  }
  out.push_back('"');
  return out;
}

// Joins expected names for messages: "`a`", "`a` or `b`", or "one of `a`, `b`, `c`". An empty list
// gives an empty string.
std::string name_list(const std::string_view* names, std::size_t n) {
  std::string out;
  if (n == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (n == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else if (n > 2) {
    out = "one of ";
    for (std::size_t k = 0; k < n; ++k) {
      if (k) out.append(", ");
      out.append("`").append(names[k]).append("`");
    }
  }
  return out;
}

// E.g. (2, "Fold", 3) gives "invalid length 2, expected struct Fold with 3 elements"; exactly 1
// member takes the singular "element".
std::string message_invalid_length(std::size_t given, std::string_view record, std::size_t members) {
  return "invalid length " + std::to_string(given) + ", expected struct " + std::string(record) + " with " +
         std::to_string(members) + (members == 1 ? " element" : " elements");
}

// ---------------------------------------------------------------------------
// Writer

void Writer::u64(std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest 64-bit value.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  buf_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  buf_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

namespace {

// The index of the first byte in [from, n) that a JSON string cannot hold as
// it is (a quote, a backslash or a control character), or n; sets `high`
// when a byte with the high bit set comes before it (only such texts need
// the UTF-8 check).
std::size_t scan_plain(const char* s, std::size_t from, std::size_t n, bool& high) {
  // Returns an index into the whole text rather than into [from, n), so callers can store it
  // straight into their position.
  return static_cast<std::size_t>(plain_string_run(s + from, s + n, high) - s);
}

}  // namespace

// A string with nothing to escape is copied in one memcpy between its quotes. Otherwise the runs
// between escapable bytes are copied, each escapable byte is replaced by its escape, and the scan
// resumes after it.
void Writer::string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most texts (identifiers, names) need no escape: copy them in one piece.
  bool high = false;
  const std::size_t clean = scan_plain(s.data(), 0, s.size(), high);
  if (clean == s.size()) {
    const std::size_t at = buf_.size();
    // Grows once by the text plus two quotes, then fills the new space in place.
    buf_.resize(at + s.size() + 2);
    char* p = buf_.data() + at;
    p[0] = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  buf_.push_back('"');
  std::size_t k = 0;
  std::size_t next = clean;
  while (true) {
    buf_.append(s.data() + k, next - k);
    if (next == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[next]);
    switch (c) {
      case '"': buf_.append("\\\""); break;
      case '\\': buf_.append("\\\\"); break;
      case '\b': buf_.append("\\b"); break;
      case '\t': buf_.append("\\t"); break;
      case '\n': buf_.append("\\n"); break;
      case '\f': buf_.append("\\f"); break;
      case '\r': buf_.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        buf_.append(esc, 6);
      }
    }
    k = next + 1;
    next = scan_plain(s.data(), k, s.size(), high);
  }
  buf_.push_back('"');
}

// Arrays and objects are written by recursion, so nesting costs C++ stack in proportion to depth.
// Object members come out in the Object container's own order.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: null(); return;
    case Value::Type::Bool: boolean(v.as_bool()); return;
    case Value::Type::UInt: u64(v.as_uint()); return;
    case Value::Type::Int: i64(v.as_int()); return;
    case Value::Type::Double: f64(v.as_double()); return;
    case Value::Type::String: string(v.as_string()); return;
    case Value::Type::Array: {
      raw('[');
      bool first = true;
      for (const auto& x : v.as_array()) {
        if (!first) raw(',');
        first = false;
        value(x);
      }
      raw(']');
      return;
    }
    case Value::Type::Object: {
      raw('{');
      bool first = true;
      for (const auto& [k, x] : v.as_object()) {
        if (!first) raw(',');
        first = false;
        string(k);
        raw(':');
        value(x);
      }
      raw('}');
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Value

double Value::to_double() const {
  // Non-numbers give 0.0, so callers cannot tell a zero from a value of the wrong type.
  switch (type()) {
    case Type::UInt: return static_cast<double>(as_uint());
    case Type::Int: return static_cast<double>(as_int());
    case Type::Double: return as_double();
    default: return 0.0;
  }
}

// Null for a value that is not an object as well as for a missing key.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// A null value becomes an empty object first. An existing member of the same key is replaced, and
// a reference to the stored value is returned.
Value& Value::set(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  return as_object().insert_or_assign(std::move(key), std::move(v)).first->second;
}

// A null value becomes an empty array before the push.
void Value::push(Value v) {
  if (is_null()) v_ = Array{};
  as_array().push_back(std::move(v));
}

// The text must be exactly one value, with only white space after it; anything more fails as
// trailing characters.
Result<Value> parse_value(std::string_view text) {
  Reader r(text);
  Value v;
  if (!r.read_value(v) || !r.end_document()) return DataError::serialization(std::move(r).error());
  return v;
}

std::string to_json(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

// ---------------------------------------------------------------------------
// Reader: errors

JsonError Reader::error() const& {
  // The lvalue form copies the message and leaves the reader unchanged; the rvalue form below
  // moves it out.
  JsonError e = locate();
  e.message = error_message_;
  return e;
}

JsonError Reader::error() && {
  JsonError e = locate();
  e.message = std::move(error_message_);
  return e;
}

JsonError Reader::locate() const {
  JsonError e;
  if (positions_) {
    // A failure judged on a value that no container encloses (a document
    // that is a bare identifier) is placed where reading stopped.
    std::size_t idx = positioned_ ? error_index_ : i_;
    // Clamped, since fail_peek may place the index one past the byte it looked at.
    if (idx > text_.size()) idx = text_.size();
    std::string_view before = text_.substr(0, idx);
    std::size_t nl = before.rfind('\n');
    std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
    // Newlines counted by memchr, never called on an empty range: the text
    // of an empty document may have no storage at all.
    std::size_t lines = 0;
    const char* end = before.data() + start_of_line;
    for (const char* p = before.data(); p < end; ++p) {
      p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (p == nullptr) break;
      ++lines;
    }
    e.line = 1 + lines;
    e.column = idx - start_of_line;
    // Column c of a line names its c-th byte; column 0 only comes at the
    // very start of a line (an empty text), where the line's first byte is
    // meant.
    e.offset = idx > start_of_line ? idx - 1 : idx;
  }
  // The member path is worked out only after a failure, from the recorded stop and its kind.
  if (failed_) e.path = path_at(text_, stop_ < text_.size() ? stop_ : text_.size(), stop_kind_);
  return e;
}

// The walk keeps one frame per open container. An array's frame counts its
// elements and says whether the current one has begun (something other than
// white space taken after `[`, or a `,` taken); an object's frame holds the
// name of its current member once the name's closing quote is taken, until
// the next `,`. Strings are skipped escape by escape; a member name is only
// noted where it stands, and the names on the final path are decoded at the
// end, each by a reader of its own.
JsonPath path_at(std::string_view text, std::size_t stop, StopKind kind) {
  // Replays the text up to the stop, without the reader's checks, to find which element or member
  // the stop lies in. Worked: `{"a":[1,x]}` peeked at x gives frames for member "a" and element 1,
  // so the path is a/1.
  struct Frame {
    bool is_array = false;
    bool begun = false;     // array: the current element has begun
    std::size_t index = 0;  // array: the current element
    bool named = false;     // object: the current member's name is noted
    std::size_t name_at = 0, name_end = 0;  // object: its text, quotes included
  };
  // The last byte taken is the faulty one: the place is where it stands.
  if (kind == StopKind::Taken && stop > 0) --stop;
  std::vector<Frame> frames;
  const auto begin_element = [&] {
    if (!frames.empty() && frames.back().is_array) frames.back().begun = true;
  };
  std::size_t k = 0;
  while (k < stop) {
    const char c = text[k];
    switch (c) {
      // Colons are skipped like white space: a name is told from a value by the frame's named
      // flag, not by the colon.
      case ' ': case '\t': case '\n': case '\r': case ':': ++k; continue;
      case '[':
      case '{':
        begin_element();
        frames.emplace_back().is_array = c == '[';
        ++k;
        continue;
      case ']':
      case '}':
        if (!frames.empty()) frames.pop_back();
        ++k;
        continue;
      case ',':
        if (!frames.empty()) {
          Frame& f = frames.back();
          if (f.is_array) {
            ++f.index;
            f.begun = true;
          } else {
            f.named = false;
          }
        }
        ++k;
        continue;
      case '"': {
        const bool is_name = !frames.empty() && !frames.back().is_array && !frames.back().named;
        if (!is_name) begin_element();
        const std::size_t open = k++;
        while (k < stop && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
        // The break leaves only the switch; the break at the end of the loop then stops the
        // replay.
        if (k >= stop) break;  // stopped inside the string
        ++k;
        if (is_name) {
          Frame& f = frames.back();
          f.name_at = open;
          f.name_end = k;
          f.named = true;
        }
        continue;
      }
      default:
        begin_element();
        ++k;
        continue;
    }
    break;
  }
  // A failure at a closing bracket is about the container it closes, unless
  // a member's value was due there (`{"a":}`).
  const bool closing_looked_at =
      kind == StopKind::Closing ||
      (kind == StopKind::Peeked && stop < text.size() && (text[stop] == ']' || text[stop] == '}'));
  std::size_t depth = frames.size();
  if (closing_looked_at && depth > 0) {
    const Frame& f = frames.back();
    bool value_due = false;
    if (!f.is_array && f.named) {
      // Only white space and the colon since the name?
      std::size_t j = stop;
      while (j > 0 && (text[j - 1] == ' ' || text[j - 1] == '\t' || text[j - 1] == '\n' || text[j - 1] == '\r')) --j;
      value_due = j > 0 && text[j - 1] == ':';
    }
    if (!value_due) --depth;
  }
  JsonPath path;
  for (std::size_t d = 0; d < frames.size(); ++d) {
    const Frame& f = frames[d];
    const bool last = d + 1 == frames.size();
    // The innermost frame is left out when the failure concerns the container as a whole.
    if (last && depth < frames.size()) break;
    if (f.is_array) {
      // An array whose current element has not begun, or an object with no name noted yet, ends
      // the path there.
      if (!f.begun) break;
      path.steps.emplace_back(f.index);
    } else {
      if (!f.named) break;
      // Decoded as the reader decodes it.
      Reader key(text.substr(f.name_at, f.name_end - f.name_at));
      key.eat();
      std::string_view name;
      if (key.parse_string(name)) path.steps.emplace_back(name);
      else path.steps.emplace_back(text.substr(f.name_at + 1, f.name_end - f.name_at - 2));
    }
  }
  return path;
}

// For a byte looked at but not taken. The index is one past it so that locate's offset, index
// minus one, lands on the byte itself.
bool Reader::fail_peek(std::string_view message) {
  failed_ = true;
  positioned_ = true;
  stop_ = i_;
  stop_kind_ = StopKind::Peeked;
  error_message_.assign(message);
  error_index_ = i_ + 1 < text_.size() ? i_ + 1 : text_.size();
  return false;
}

// For a byte already taken: locate's offset, index minus one, names that last byte.
bool Reader::fail_here(std::string_view message) {
  failed_ = true;
  positioned_ = true;
  stop_ = i_;
  stop_kind_ = StopKind::Taken;
  error_message_.assign(message);
  error_index_ = i_;
  return false;
}

// A judgement on a whole value: no position is fixed here, so locate uses wherever reading stands,
// unless fix_position records one later.
bool Reader::fail(std::string message) {
  failed_ = true;
  positioned_ = false;
  stop_ = i_;
  stop_kind_ = StopKind::Judged;
  error_message_ = std::move(message);
  return false;
}

// Marks the failure as found at a closing bracket, so path_at reports the container being closed.
bool Reader::fail_closing(std::string message) {
  fail(std::move(message));
  stop_kind_ = StopKind::Closing;
  return false;
}

// Always returns false, so failure paths can end with `return fix_position()`. Only the first call
// after an unplaced failure records the position; later calls leave it alone.
bool Reader::fix_position() {
  if (failed_ && !positioned_) {
    positioned_ = true;
    error_index_ = i_;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Reader: tokens

bool Reader::parse_ident(const char* rest) {
  // The first letter of the keyword has already been taken by the caller; `rest` is the remainder,
  // e.g. "ull" for null.
  for (const char* p = rest; *p; ++p) {
    if (i_ >= text_.size()) return fail_here(kEofValue);
    if (text_[i_++] != *p) return fail_here("expected ident");
  }
  return true;
}

// Called after the opening quote is taken. A string with no escape is returned as a view into the
// text. Once an escape appears, the decoded text is built in scratch_ and the view points there,
// valid only until the next string that needs escapes. UTF-8 is checked only when a byte with the
// high bit set was seen.
bool Reader::parse_string(std::string_view& out) {
  std::size_t start = i_;
  bool escaped = false;
  bool high = false;
  const std::size_t n = text_.size();
  const char* s = text_.data();
  while (true) {
    i_ = scan_plain(s, i_, n, high);
    if (i_ == n) return fail_here(kEofString);
    unsigned char c = static_cast<unsigned char>(s[i_]);
    if (c == '"') {
      if (!escaped) {
        out = text_.substr(start, i_ - start);
        ++i_;
        if (high && !is_utf8(out)) return fail_here("invalid unicode code point");
        return true;
      }
      scratch_.append(s + start, i_ - start);
      ++i_;
      if (high && !is_utf8(scratch_)) return fail_here("invalid unicode code point");
      out = scratch_;
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        // scratch_ is cleared only at a string's first escape, so earlier contents never leak into
        // this one.
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(s + start, i_ - start);
      ++i_;
      if (i_ >= n) return fail_here(kEofString);
      char e = s[i_++];
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u':
          if (!parse_unicode_escape(scratch_)) return false;
          break;
        default: return fail_here(kInvalidEscape);
      }
      start = i_;
      continue;
    }
    // scan_plain stops only at a quote, a backslash or a control byte, so reaching here means a
    // raw control byte inside the string.
    ++i_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool Reader::parse_unicode_escape(std::string& out) {
  auto decode = [this](std::uint32_t& v) {
    // Fewer than four bytes left: reading moves to the end, so the failure is placed at the end of
    // the text.
    if (text_.size() - i_ < 4) {
      i_ = text_.size();
      return fail_here(kEofString);
    }
    v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(static_cast<unsigned char>(text_[i_ + k]));
      if (h < 0) ok = false;
      // All four bytes are read even after a bad digit, so the failure is placed just after the
      // escape.
      v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return fail_here(kInvalidEscape);
    return true;
  };
  std::uint32_t n = 0;
  if (!decode(n)) return false;
  // A trailing surrogate with no leading one before it is refused.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (i_ >= text_.size()) return fail_here(kEofString);
  if (text_[i_] != '\\') {
    ++i_;
    return fail_here("unexpected end of hex escape");
  }
  ++i_;
  if (i_ >= text_.size()) return fail_here(kEofString);
  if (text_[i_] != 'u') {
    ++i_;
    return fail_here("unexpected end of hex escape");
  }
  ++i_;
  std::uint32_t n2 = 0;
  if (!decode(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// With `positive` false the '-' has already been taken, so the number's text starts one byte back.
// Integers are gathered in 64 bits; a point or an exponent sends the number to the decimal and
// exponent readers.
bool Reader::parse_number(bool positive, Number& out) {
  const std::size_t start = positive ? i_ : i_ - 1;
  if (i_ >= text_.size()) return fail_here(kEofValue);
  char c = text_[i_++];
  if (c == '0') {
    // A leading zero followed by another digit is not a JSON number, e.g. "01".
    if (is_digit(peek())) return fail_peek(kInvalidNumber);
    return parse_number_tail(positive, start, 0, out);
  }
  if (c < '1' || c > '9') return fail_here(kInvalidNumber);
  std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
  while (true) {
    int p = peek();
    if (!is_digit(p)) break;
    std::uint64_t d = static_cast<std::uint64_t>(p - '0');
    // True exactly when sig * 10 + d would exceed UINT64_MAX: 18446744073709551615 stays an
    // integer, while 18446744073709551616 is reread from its text as a double.
    if (sig > (UINT64_MAX - d) / 10) {
      // Too large for an integer: the rest is read as a double.
      while (is_digit(peek())) eat();
      int q = peek();
      if (q == '.') return parse_decimal(positive, start, out);
      if (q == 'e' || q == 'E') return parse_exponent(positive, start, false, out);
      return finish_double(positive, start, out);
    }
    eat();
    sig = sig * 10 + d;
  }
  return parse_number_tail(positive, start, sig, out);
}

// Without a point or exponent, a non-negative number is a UInt. A negative one is an Int if
// -significand fits, so -9223372036854775808 is an Int, while -0 and anything below that become
// doubles.
bool Reader::parse_number_tail(bool positive, std::size_t start, std::uint64_t significand, Number& out) {
  int p = peek();
  if (p == '.') return parse_decimal(positive, start, out);
  // A zero significand is passed on so that a huge exponent on it yields zero rather than a range
  // error.
  if (p == 'e' || p == 'E') return parse_exponent(positive, start, significand == 0, out);
  if (positive) {
    out.kind = Number::Kind::UInt;
    out.u = significand;
    return true;
  }
  std::int64_t neg = static_cast<std::int64_t>(0 - significand);
  if (neg >= 0) {
    // -0 and magnitudes beyond the signed range become doubles.
    out.kind = Number::Kind::Double;
    out.d = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::Int;
    out.i = neg;
  }
  return true;
}

// At least one digit must follow the point. The failure says EOF when the text ends there and
// invalid number otherwise.
bool Reader::parse_decimal(bool positive, std::size_t start, Number& out) {
  eat();  // '.'
  bool any = false;
  while (is_digit(peek())) {
    eat();
    any = true;
  }
  if (!any) return fail_peek(peek() >= 0 ? kInvalidNumber : kEofValue);
  int p = peek();
  if (p == 'e' || p == 'E') {
    bool zero = true;
    // Any non-zero digit in the significand makes it non-zero, e.g. "0.000" is zero and "0.010" is
    // not.
    for (std::size_t k = start; k < i_; ++k)
      if (text_[k] >= '1' && text_[k] <= '9') zero = false;
    return parse_exponent(positive, start, zero, out);
  }
  return finish_double(positive, start, out);
}

bool Reader::parse_exponent(bool positive, std::size_t start, bool zero_significand, Number& out) {
  eat();  // 'e'
  bool positive_exp = true;
  int p = peek();
  if (p == '+') {
    eat();
  } else if (p == '-') {
    eat();
    positive_exp = false;
  }
  if (i_ >= text_.size()) return fail_here(kEofValue);
  char c = text_[i_++];
  if (!is_digit(c)) return fail_here(kInvalidNumber);
  std::int32_t exp = c - '0';
  while (is_digit(peek())) {
    std::int32_t d = peek() - '0';
    // The exponent stops growing once another digit would pass INT32_MAX. A positive exponent on a
    // non-zero significand can only overflow, so it fails; otherwise the value is a signed zero,
    // e.g. "1e-99999999999" gives 0.0.
    if (exp > (INT32_MAX - d) / 10) {
      // The exponent itself overflows: infinity is an error, zero is zero.
      if (!zero_significand && positive_exp) return fail_here("number out of range");
      while (is_digit(peek())) eat();
      out.kind = Number::Kind::Double;
      out.d = positive ? 0.0 : -0.0;
      return true;
    }
    eat();
    exp = exp * 10 + d;
  }
  return finish_double(positive, start, out);
}

// from_chars reads the whole number text, sign included. When it reports the value out of range,
// overflow is told from underflow by the sign of the first significant digit's decimal position
// plus the exponent: "123e400" gives 3 + 400 > 0 and fails, while "1e-400" gives 1 - 400 and reads
// as zero, keeping the sign.
bool Reader::finish_double(bool positive, std::size_t start, Number& out) {
  const char* first = text_.data() + start;
  const char* last = text_.data() + i_;
  double v = 0.0;
  auto res = std::from_chars(first, last, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal exponent of the
    // first significant digit.
    std::int64_t e10 = 0;
    bool seen_point = false, seen_nonzero = false;
    const char* p = first;
    if (*p == '-') ++p;
    for (; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_nonzero) {
        if (*p != '0') {
          seen_nonzero = true;
          if (seen_point) ++e10;  // counted the zeros after the point below
        } else if (seen_point) {
          --e10;
        }
        if (!seen_nonzero) continue;
        if (!seen_point) ++e10;
      } else if (!seen_point) {
        ++e10;
      }
    }
    std::int64_t exp = 0;
    if (p < last) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = (*p++ == '-');
      for (; p < last; ++p) {
        // Digits are dropped once the exponent passes a million; that is enough to decide the sign
        // of the sum.
        if (exp < 1000000) exp = exp * 10 + (*p - '0');
      }
      if (neg) exp = -exp;
    }
    if (e10 + exp > 0) return fail_here("number out of range");
    v = positive ? 0.0 : -0.0;
  } else if (std::isinf(v)) {
    return fail_here("number out of range");
  }
  out.kind = Number::Kind::Double;
  out.d = v;
  return true;
}

// Called after the opening quote. Checks only the string's shape: escapes have to be well formed,
// but UTF-8 and surrogate pairing are not checked and nothing is decoded.
bool Reader::skip_string() {
  const std::size_t n = text_.size();
  bool high = false;  // a skipped string's UTF-8 is not checked
  while (true) {
    i_ = scan_plain(text_.data(), i_, n, high);
    if (i_ == n) return fail_here(kEofString);
    unsigned char c = static_cast<unsigned char>(text_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    ++i_;
    if (i_ >= n) return fail_here(kEofString);
    char e = text_[i_++];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        // Skipped strings are only checked for shape, not for surrogate pairing.
        if (n - i_ < 4) {
          i_ = n;
          return fail_here(kEofString);
        }
        bool ok = true;
        for (int k = 0; k < 4; ++k)
          if (hex_value(static_cast<unsigned char>(text_[i_ + k])) < 0) ok = false;
        i_ += 4;
        if (!ok) return fail_here(kInvalidEscape);
        break;
      }
      default: return fail_here(kInvalidEscape);
    }
  }
}

// Called with any '-' already taken. Checks only the number grammar, with no range check. At the
// end of the text c is 0 and fails as invalid number.
bool Reader::skip_number() {
  int c = i_ < text_.size() ? static_cast<unsigned char>(text_[i_++]) : 0;
  if (c == '0') {
    if (is_digit(peek())) return fail_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail_here(kInvalidNumber);
  }
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      eat();
      any = true;
    }
    if (!any) return fail_peek(kInvalidNumber);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = i_ < text_.size() ? static_cast<unsigned char>(text_[i_++]) : 0;
    if (!is_digit(d)) return fail_here(kInvalidNumber);
    while (is_digit(peek())) eat();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reader: the walk over a value of unknown shape
//
// Reading a free value into the generic value, checking one without building
// it, and skipping an ignored member are one walk: they accept the same
// bracket structure and differ only in the grammar's details and in what is
// done with each piece. The walk keeps the open containers on an explicit
// stack rather than recursing, so a skipped value, which has no nesting
// limit, costs no C++ stack at any depth.

namespace {

// A value read as the generic value reads it: at most the nesting limit,
// strings decoded and checked (strict UTF-8, paired surrogates), numbers in
// range, a comma before a closing bracket reported as such.
struct ReadGrammar {
  // Strict reading also counts nesting depth through enter() and leave(), and closes open
  // containers on failure.
  static constexpr bool kStrict = true;
};

// A value skipped as an ignored member is: any depth, strings checked for
// their shape only, numbers for their syntax, and after a comma whatever the
// next element or member name lacks.
struct SkipGrammar {
  static constexpr bool kStrict = false;
};

// Builds the generic value in place: `slot_` is where the value being read
// goes, `open_` the containers being filled, innermost last. A container's
// elements are only appended to while it is the innermost one, so pointers
// into the outer ones stay valid.
class ValueSink {
 public:
  // Starts with the caller's value as the slot that the first value read fills.
  explicit ValueSink(Value& out) : slot_(&out) {}
  void null() { *slot_ = Value(); }
  void boolean(bool b) { *slot_ = Value(b); }
  void number(const Number& n) {
    switch (n.kind) {
      case Number::Kind::UInt: *slot_ = Value(n.u); break;
      case Number::Kind::Int: *slot_ = Value(n.i); break;
      case Number::Kind::Double: *slot_ = Value(n.d); break;
    }
  }
  void string(std::string_view s) { *slot_ = Value(std::string(s)); }
  void begin_array() {
    *slot_ = Value(Array{});
    open_.push_back(slot_);
  }
  void begin_object() {
    *slot_ = Value(Object{});
    open_.push_back(slot_);
  }
  // A new null element is appended to the innermost array, and the next value read is written into
  // it.
  void element() { slot_ = &open_.back()->as_array().emplace_back(); }
  // A repeated name keeps its place and takes the later value.
  void key(std::string_view k) {
    slot_ = &open_.back()->as_object().try_emplace(std::string(k)).first->second;
  }
  // Only the stack of open containers shrinks; the slot is moved again by the next element() or
  // key().
  void end() { open_.pop_back(); }

 private:
  Value* slot_;
  std::vector<Value*> open_;
};

// Takes every piece and keeps nothing.
struct DiscardSink {
  void null() {}
  void boolean(bool) {}
  void number(const Number&) {}
  void string(std::string_view) {}
  void begin_array() {}
  void begin_object() {}
  void element() {}
  void key(std::string_view) {}
  void end() {}
};

}  // namespace

// Each pass of the outer loop reads one value, then takes closing brackets and at most one
// separator until the next value is due. The walk ends when no container is open, so a scalar
// document returns after its first pass. The sink is told of each piece in order: element() or
// key() before each value, end() at each closer.
template <class Grammar, class Sink>
bool Reader::walk_value(Sink& sink) {
  constexpr bool strict = Grammar::kStrict;
  // '[' or '{' per open container, innermost last.
  std::string open;
  // After a failure: the strict reading closes each open container as its
  // reading would (nesting depth given back, the error placed).
  auto unwind = [&]() {
    if constexpr (strict) {
      while (!open.empty()) {
        leave();
        if (open.back() == '[') abandon_seq();
        else abandon_map();
        open.pop_back();
      }
    }
    return false;
  };
  while (true) {
    // A value is due.
    int c = peek_ws();
    // A value is due, but the text has ended.
    if (c < 0) {
      fail_peek(kEofValue);
      return unwind();
    }
    bool opened = false;
    switch (c) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return unwind();
        sink.null();
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return unwind();
        sink.boolean(true);
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return unwind();
        sink.boolean(false);
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if constexpr (strict) {
          const bool positive = c != '-';
          if (!positive) eat();
          Number n;
          if (!parse_number(positive, n)) return unwind();
          sink.number(n);
        } else {
          if (c == '-') eat();
          if (!skip_number()) return unwind();
        }
        break;
      case '"':
        eat();
        if constexpr (strict) {
          std::string_view s;
          if (!parse_string(s)) return unwind();
          sink.string(s);
        } else {
          if (!skip_string()) return unwind();
        }
        break;
      case '[':
      case '{':
        if constexpr (strict) {
          // Strict reading counts depth here, so a nesting limit applies; the skip grammar only
          // takes the bracket.
          if (!enter()) return unwind();
        } else {
          eat();
        }
        open.push_back(static_cast<char>(c));
        if (c == '[') sink.begin_array();
        else sink.begin_object();
        opened = true;
        break;
      default:
        fail_peek(kExpectedValue);
        return unwind();
    }

    // What follows the value just read, or the `[` or `{` just taken:
    // closing brackets, then a separator, until the next value is due.
    bool member_due = false;
    while (true) {
      if (open.empty()) return true;
      const char cur = open.back();
      const char closer = cur == '[' ? ']' : '}';
      int p = peek_ws();
      if (p == closer) {
        eat();
        if constexpr (strict) leave();
        open.pop_back();
        sink.end();
        opened = false;
        continue;
      }
      // Just after `[` or `{` with no closer straight after: an array goes on to its first
      // element, while an object needs a member name first.
      if (opened) {
        // The first element or member.
        if (cur == '[') {
          if (p < 0) {
            fail_peek(kEofList);
            return unwind();
          }
        } else {
          member_due = true;
        }
        break;
      }
      // Between elements or members only a separator or the closer may stand; which message is
      // given depends on the container's kind.
      if (p != ',') {
        if (p < 0) fail_peek(cur == '[' ? kEofList : kEofObject);
        else fail_peek(cur == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        return unwind();
      }
      eat();
      // Only the strict grammar refuses a closer straight after a comma. The skip grammar lets the
      // next value or member name report what is missing.
      if constexpr (strict) {
        const int d = peek_ws();
        if (d == closer) {
          fail_peek(kTrailingComma);
          return unwind();
        }
        if (d < 0 && cur == '{') {
          fail_peek(kEofValue);
          return unwind();
        }
      }
      member_due = cur == '{';
      break;
    }

    // Arrays open the element's slot before the value is read; objects go on to the member name
    // below.
    if (!member_due) {
      sink.element();
      continue;
    }
    // A member's name and colon.
    int p = peek_ws();
    if (p != '"') {
      fail_peek(p >= 0 ? "key must be a string" : kEofObject);
      return unwind();
    }
    eat();
    if constexpr (strict) {
      std::string_view k;
      if (!parse_string(k)) return unwind();
      sink.key(k);
    } else {
      if (!skip_string()) return unwind();
    }
    p = peek_ws();
    if (p != ':') {
      fail_peek(p >= 0 ? "expected `:`" : kEofObject);
      return unwind();
    }
    eat();
  }
}

// Skips with no depth limit and no decoding, so deeply nested ignored members are still accepted.
bool Reader::skip_value() {
  DiscardSink sink;
  return walk_value<SkipGrammar>(sink);
}

// Applies the full reading grammar without building anything.
bool Reader::check_value() {
  DiscardSink sink;
  return walk_value<ReadGrammar>(sink);
}

// Builds into a local, so `out` is left as it was when reading fails.
bool Reader::read_value(Value& out) {
  Value v;
  ValueSink sink(v);
  if (!walk_value<ReadGrammar>(sink)) return false;
  out = std::move(v);
  return true;
}

// The depth budget counts down on each container entered, and reaching zero fails before the
// bracket is taken.
bool Reader::enter() {
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  eat();
  return true;
}

// ---------------------------------------------------------------------------
// Reader: containers

bool Reader::seq_next(bool& first, bool& has) {
  // Steps to the next element of an array whose `[` is taken. The closer is looked at but not
  // taken, which is left to end_seq. `first` lets the first element start without a comma, and a
  // comma must be followed by a value.
  int c = peek_ws();
  if (c < 0) return fail_peek(kEofList);
  if (c == ']') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    has = true;
    return true;
  }
  if (c != ',') return fail_peek("expected `,` or `]`");
  eat();
  int d = peek_ws();
  if (d == ']') return fail_peek(kTrailingComma);
  if (d < 0) return fail_peek(kEofValue);
  has = true;
  return true;
}

// Steps to the next member's opening quote, which is left for map_key. A comma counts only between
// members, so a leading comma is reported as not a string.
bool Reader::map_next_key(bool& first, bool& has) {
  int c = peek_ws();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek("expected `,` or `}`");
    first = false;
  } else {
    return fail_peek(kEofObject);
  }
  if (c == '"') {
    has = true;
    return true;
  }
  if (c == '}') return fail_peek(kTrailingComma);
  if (c >= 0) return fail_peek("key must be a string");
  return fail_peek(kEofValue);
}

bool Reader::map_key(std::string_view& key) {
  eat();  // '"'
  return parse_string(key);
}

bool Reader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c >= 0 ? "expected `:`" : kEofObject);
}

// For the end of a sequence whose elements have all been read: anything but `]` is trailing; a
// comma is a trailing comma only if `]` follows it.
bool Reader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return fail_peek(peek_ws() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return fail_peek(c >= 0 ? kTrailingCharacters : kEofList);
}

// For the end of an object whose members have all been read; a comma there is reported as a
// trailing comma.
bool Reader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(kTrailingComma);
  return fail_peek(c >= 0 ? kTrailingCharacters : kEofObject);
}

// After a failure inside a sequence, the reading steps over its `]`, or over a `,`, so that a
// position fixed now lies past it. It always returns false.
bool Reader::abandon_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    peek_ws();
  }
  return fix_position();
}

// Like abandon_seq for an object: only a `}` is stepped over.
bool Reader::abandon_map() {
  if (peek_ws() == '}') eat();
  return fix_position();
}

bool Reader::end_document() {
  if (peek_ws() >= 0) return fail_peek(kTrailingCharacters);
  return true;
}

// ---------------------------------------------------------------------------
// Reader: typed reads

bool Reader::invalid_type(std::string_view expected) {
  // Reads the value that was found just far enough to name it in the message; containers are named
  // without being read. If the value itself is malformed, its own failure stands instead.
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) eat();
      Number n;
      if (!parse_number(positive, n)) return false;
      found = describe_number(n);
      break;
    }
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      found = quote_in_message(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fail_peek(kExpectedValue);
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
  // The position is fixed after the found value, so the error points past it.
  return fix_position();
}

bool Reader::read_bool(bool& out) {
  int c = peek_ws();
  if (c < 0) return fail_peek(kEofValue);
  if (c == 't') {
    eat();
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    // `out` is set before the keyword is checked, so it may change even when reading fails.
    out = false;
    return parse_ident("alse");
  }
  return invalid_type("a boolean");
}

// Accepts only a UInt no greater than max. A double fails as the wrong type; a negative or
// too-large integer fails as the wrong value, e.g. -1 gives "invalid value: integer `-1`, expected
// " followed by `name`.
bool Reader::read_unsigned(std::uint64_t max, std::string_view name, std::uint64_t& out) {
  int c = peek_ws();
  if (c < 0) return fail_peek(kEofValue);
  if (c != '-' && !is_digit(c)) return invalid_type(name);
  bool positive = c != '-';
  if (!positive) eat();
  Number n;
  if (!parse_number(positive, n)) return false;
  if (n.kind == Number::Kind::UInt && n.u <= max) {
    out = n.u;
    return true;
  }
  if (n.kind == Number::Kind::Double)
    fail("invalid type: " + describe_number(n) + ", expected " + std::string(name));
  else
    fail("invalid value: " + describe_number(n) + ", expected " + std::string(name));
  return fix_position();
}

// A UInt is compared with max and an Int with both bounds; failures are worded as in
// read_unsigned.
bool Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out) {
  int c = peek_ws();
  if (c < 0) return fail_peek(kEofValue);
  if (c != '-' && !is_digit(c)) return invalid_type(name);
  bool positive = c != '-';
  if (!positive) eat();
  Number n;
  if (!parse_number(positive, n)) return false;
  if (n.kind == Number::Kind::UInt && n.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.kind == Number::Kind::Int && n.i >= min && n.i <= max) {
    out = n.i;
    return true;
  }
  if (n.kind == Number::Kind::Double)
    fail("invalid type: " + describe_number(n) + ", expected " + std::string(name));
  else
    fail("invalid value: " + describe_number(n) + ", expected " + std::string(name));
  return fix_position();
}

bool Reader::read_double(double& out) {
  int c = peek_ws();
  if (c < 0) return fail_peek(kEofValue);
  if (c != '-' && !is_digit(c)) return invalid_type("f64");
  bool positive = c != '-';
  if (!positive) eat();
  Number n;
  if (!parse_number(positive, n)) return false;
  // Integers are converted to double, and above 2^53 this may round.
  switch (n.kind) {
    case Number::Kind::UInt: out = static_cast<double>(n.u); break;
    case Number::Kind::Int: out = static_cast<double>(n.i); break;
    case Number::Kind::Double: out = n.d; break;
  }
  return true;
}

// The view follows parse_string's rule: into the text, or into scratch_ until the next escaped
// string.
bool Reader::read_string(std::string_view& out, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_peek(kEofValue);
  if (c != '"') return invalid_type(expected);
  eat();
  return parse_string(out);
}

bool Reader::read_unit() {
  int c = peek_ws();
  if (c < 0) return fail_peek(kEofValue);
  if (c != 'n') return invalid_type("unit");
  eat();
  return parse_ident("ull");
}

// Takes `null` only when the next byte is 'n'; otherwise nothing is consumed and the value is left
// for the caller.
bool Reader::read_null_if_next(bool& is_null) {
  is_null = peek_ws() == 'n';
  if (!is_null) return true;
  eat();
  return parse_ident("ull");
}

namespace {

// A linear search, so the index is that of the first matching name.
bool find_variant(std::string_view s, const std::string_view* names, std::size_t n, std::size_t& out) {
  for (std::size_t k = 0; k < n; ++k) {
    if (names[k] == s) {
      out = k;
      return true;
    }
  }
  return false;
}

// E.g. "unknown variant `x`, expected `a` or `b`"; with no names the message says there are no
// variants.
std::string unknown_variant(std::string_view s, const std::string_view* names, std::size_t n) {
  std::string msg = "unknown variant `" + std::string(s) + "`, ";
  msg += n == 0 ? "there are no variants" : "expected " + name_list(names, n);
  return msg;
}

}  // namespace

std::string describe_value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case Value::Type::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case Value::Type::Double: return "floating point `" + format_double_in_message(v.as_double()) + "`";
    case Value::Type::String: return quote_in_message(v.as_string());
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return {};
}

// An empty result means success with `out` set. A variant may be given as its name or as a
// one-member map from the name to null, e.g. {"a": null}.
std::string enum_index_from_value(const Value& v, const std::string_view* names, std::size_t n, std::size_t& out) {
  if (v.is_string()) {
    if (find_variant(v.as_string(), names, n, out)) return {};
    return unknown_variant(v.as_string(), names, n);
  }
  if (v.is_object()) {
    const Object& o = v.as_object();
    if (o.size() != 1) return "invalid value: map, expected map with a single key";
    const auto& [key, inner] = *o.begin();
    if (!find_variant(key, names, n, out)) return unknown_variant(key, names, n);
    if (!inner.is_null()) return "invalid type: " + describe_value(inner) + ", expected unit";
    return {};
  }
  return "invalid type: " + describe_value(v) + ", expected string or map";
}

// With `first` false, every further element has to be preceded by a comma, so this is used after
// some elements have been read. It skips each remaining element and adds one to `count` for each,
// without resetting `count`.
bool Reader::count_remaining(std::size_t& count) {
  bool first = false;
  while (true) {
    bool has = false;
    if (!seq_next(first, has)) return false;
    if (!has) return true;
    if (!skip_value()) return false;
    ++count;
  }
}

// When from_value() is set, a generic value is read first and judged on its own. Otherwise the
// variant is read straight from the text, as a string or as {"variant": null}; the map is entered
// and left so that it counts toward the depth limit.
bool read_enum_index(Reader& r, const std::string_view* names, std::size_t n, std::size_t& out) {
  if (r.from_value()) {
    Value v;
    if (!r.read_value(v)) return false;
    std::string msg = enum_index_from_value(v, names, n, out);
    return msg.empty() ? true : r.fail(std::move(msg));
  }
  auto match = [&](std::string_view s) {
    if (find_variant(s, names, n, out)) return true;
    r.fail(unknown_variant(s, names, n));
    return r.fix_position();
  };
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek(kEofValue);
  if (c == '"') {
    r.eat();
    std::string_view s;
    if (!r.parse_string(s)) return false;
    return match(s);
  }
  if (c != '{') return r.fail_peek(kExpectedValue);
  // {"variant": null}
  if (!r.enter()) return false;
  std::string_view s;
  bool ok = r.read_string(s, "variant identifier") && match(s) && r.object_colon() && r.read_unit();
  r.leave();
  if (!ok) return false;
  int d = r.peek_ws();
  if (d == '}') {
    r.eat();
    return true;
  }
  // Anything but `}` after the unit value, since a variant map may hold only one member.
  return r.fail_here(d >= 0 ? kExpectedValue : kEofObject);
}

}  // namespace nomvik_data::json
