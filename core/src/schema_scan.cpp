#include "schema_scan.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvik_data/ids.hpp"
#include "nomvik_data/model_json.hpp"
#include "nomvik_data/string_set.hpp"
#include "nomvik_data/text.hpp"
#include "text_scan.hpp"

namespace nomvik_data {

namespace {

using std::string_view;

// Containers nested deeper than this are left to the exact reader (whose
// own limit is 127 levels).
constexpr int kMaxDepth = 64;
// Numbers with more digits than this are left to the exact reader: shorter
// ones without an exponent are exact decimal texts that any correctly
// rounding reader turns into the same double.
constexpr std::size_t kMaxDigits = 15;

constexpr bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// What the representation rules and the shape contract need of an axis.
struct AxisFacts {
  string_view name;
  std::optional<std::uint64_t> size;
  bool variable = false;
};

struct RepresentationFacts {
  std::optional<std::uint64_t> rank;
  bool ragged = false;
  std::vector<AxisFacts> axes;
};

struct SizeBounds {
  string_view axis;
  std::optional<std::uint64_t> exact, min, max;
};

struct ContractFacts {
  std::optional<std::uint64_t> rank;
  std::vector<SizeBounds> sizes;
  bool allow_ragged = false;
};

// What the axis rules need of its coordinates. Explicit values are judged
// as they are read when their dtype is already known; otherwise the array is
// read again once the coordinate object is closed.
struct CoordinateFacts {
  std::optional<CoordinateDType> dtype;
  bool ordered = false;
  std::optional<bool> explicit_values;  // true: explicit, false: regular grid
  std::size_t count = 0;
  bool monotonic = true;
  const char* deferred = nullptr;  // the `[` of explicit values read before their dtype
  double start = 0.0, step = 0.0;
};

class SchemaScan {
 public:
  explicit SchemaScan(string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

  bool document() {
    unsigned seen = 0;
    string_view dataset_id;
    const bool ok = object([&](string_view key) {
      if (key == "dataset_id") return once(seen, 0) && string(dataset_id) && !is_blank(dataset_id);
      if (key == "sample_ids") return once(seen, 1) && sample_ids();
      if (key == "sources") return once(seen, 2) && array([&] { return source(); });
      if (key == "targets") return once(seen, 3) && representation_map(true);
      if (key == "metadata") return once(seen, 4) && representation_map(false);
      if (key == "metadata_schema") return once(seen, 5) && (null_next() || metadata_schema());
      if (key == "groups") return once(seen, 6) && array([&] { return group(); });
      if (key == "folds") return once(seen, 7) && array([&] { return fold(); });
      return false;
    });
    if (!ok || (seen & 7u) != 7u || next() != -1) return false;
    // Groups may name any source and folds any group, wherever they stand.
    for (string_view s : group_sources_)
      if (!sources_.contains(s)) return false;
    for (string_view g : fold_groups_)
      if (!groups_.contains(g)) return false;
    return true;
  }

 private:
  // ---- bytes and tokens

  int next() {
    while (p_ < end_ && is_ws(static_cast<unsigned char>(*p_))) ++p_;
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }

  bool literal(string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A member that may be null: takes the null and says so.
  bool null_next() { return next() == 'n' && literal("null"); }

  static bool once(unsigned& seen, unsigned bit) {
    if (seen & (1u << bit)) return false;
    seen |= 1u << bit;
    return true;
  }

  // A string without escapes, strict UTF-8, as a view into the text.
  bool string(string_view& out) {
    if (next() != '"') return false;
    const char* s = ++p_;
    bool high = false;
    p_ = plain_string_run(p_, end_, high);
    if (p_ == end_ || *p_ != '"') return false;
    out = string_view(s, static_cast<std::size_t>(p_ - s));
    ++p_;
    return !high || is_utf8(out);
  }

  bool identifier(string_view& out) { return string(out) && identifier_fault(out).empty(); }

  bool optional_string(std::optional<string_view>& out) {
    if (null_next()) return true;
    string_view s;
    if (!string(s)) return false;
    out = s;
    return true;
  }

  bool optional_identifier(std::optional<string_view>& out) {
    return optional_string(out) && (!out || identifier_fault(*out).empty());
  }

  template <class E>
  bool enumeration(E& out) {
    string_view s;
    if (!string(s)) return false;
    const auto& names = json::EnumInfo<E>::names;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == s) {
        out = static_cast<E>(k);
        return true;
      }
    }
    return false;
  }

  bool boolean(bool& out) {
    if (next() == 't') return out = true, literal("true");
    return out = false, literal("false");
  }

  // A JSON integer without sign, fraction or exponent.
  bool unsigned_integer(std::optional<std::uint64_t>& out) {
    if (null_next()) return true;
    if (next() < '0' || next() > '9') return false;
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const std::size_t n = static_cast<std::size_t>(p_ - s);
    if (n > 19 || (n > 1 && *s == '0')) return false;
    std::uint64_t v = 0;
    std::from_chars(s, p_, v);
    out = v;
    return true;
  }

  // A JSON number of at most kMaxDigits digits, without exponent.
  bool number(double& out) {
    next();
    const char* s = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    std::size_t n = static_cast<std::size_t>(p_ - digits);
    if (n == 0 || (n > 1 && *digits == '0')) return false;
    if (p_ < end_ && *p_ == '.') {
      const char* fraction = ++p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == fraction) return false;
      n += static_cast<std::size_t>(p_ - fraction);
    }
    if (n > kMaxDigits || (p_ < end_ && (*p_ == 'e' || *p_ == 'E'))) return false;
    return std::from_chars(s, p_, out).ec == std::errc();
  }

  // ---- containers

  bool enter(char open) {
    if (next() != open || ++depth_ > kMaxDepth) return false;
    ++p_;
    return true;
  }

  // Calls member(key) with the reader at the member's value.
  template <class Member>
  bool object(Member member) {
    if (!enter('{')) return false;
    if (next() == '}') return ++p_, --depth_, true;
    while (true) {
      string_view key;
      if (!string(key) || next() != ':') return false;
      ++p_;
      if (!member(key)) return false;
      const int c = next();
      if (c != ',' && c != '}') return false;
      ++p_;
      if (c == '}') return --depth_, true;
    }
  }

  template <class Element>
  bool array(Element element) {
    if (!enter('[')) return false;
    if (next() == ']') return ++p_, --depth_, true;
    while (true) {
      if (!element()) return false;
      const int c = next();
      if (c != ',' && c != ']') return false;
      ++p_;
      if (c == ']') return --depth_, true;
    }
  }

  // Any JSON value, checked for syntax only.
  bool value() {
    switch (next()) {
      case '{': return object([&](string_view) { return value(); });
      case '[': return array([&] { return value(); });
      case '"': { string_view s; return string(s); }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: { double d; return number(d); }
    }
  }

  // A free-form object whose keys must not be blank.
  bool keyed_object() {
    return object([&](string_view key) { return !is_blank(key) && value(); });
  }

  // Keys of maps keep their last value in the exact reader; a repeat is left
  // to it.
  static bool add_key(std::vector<string_view>& keys, string_view key) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
    keys.push_back(key);
    return true;
  }

  // ---- the schema's lists

  bool sample_ids() {
    std::size_t count = 0;
    const bool ok = array([&] {
      string_view id;
      ++count;
      return identifier(id) && samples_.insert(id);
    });
    return ok && count > 0;
  }

  bool source() {
    unsigned seen = 0;
    string_view id, name, type_id, modality, sample_key;
    SourceGranularity granularity = SourceGranularity::PerSample;
    std::optional<ContractFacts> contract;
    RepresentationFacts& representation = representation_;
    const bool ok = object([&](string_view key) {
      if (key == "id") return once(seen, 0) && identifier(id);
      if (key == "name") return once(seen, 1) && string(name) && !is_blank(name);
      if (key == "type_id") return once(seen, 2) && identifier(type_id);
      if (key == "modality") return once(seen, 3) && string(modality);
      if (key == "native_representation") return once(seen, 4) && representation_spec(representation);
      if (key == "sample_key") return once(seen, 5) && string(sample_key) && !is_blank(sample_key);
      if (key == "granularity") return once(seen, 6) && enumeration(granularity);
      if (key == "schema") return once(seen, 7) && object([&](string_view) { return value(); });
      if (key == "tags") return once(seen, 8) && object([&](string_view) { return value(); });
      if (key == "shape_contract") return once(seen, 9) && (null_next() || shape_contract(contract.emplace()));
      return false;
    });
    if (!ok || (seen & 0x7Fu) != 0x7Fu || !sources_.insert(id)) return false;
    return !contract || contract_holds(*contract, representation);
  }

  bool representation_map(bool identifier_keys) {
    std::vector<string_view> keys;
    RepresentationFacts facts;
    return object([&](string_view key) {
      return (!identifier_keys || identifier_fault(key).empty()) && add_key(keys, key) &&
             representation_spec(facts);
    });
  }

  bool group() {
    unsigned seen = 0;
    string_view id, column;
    GroupKind kind = GroupKind::Custom;
    bool strict = false;
    std::optional<string_view> source_id;
    const bool ok = object([&](string_view key) {
      if (key == "id") return once(seen, 0) && identifier(id);
      if (key == "kind") return once(seen, 1) && enumeration(kind);
      if (key == "column") return once(seen, 2) && string(column) && !is_blank(column);
      if (key == "source_id") return once(seen, 3) && optional_identifier(source_id);
      if (key == "strict") return once(seen, 4) && boolean(strict);
      if (key == "metadata") return once(seen, 5) && keyed_object();
      return false;
    });
    if (!ok || (seen & 7u) != 7u || !groups_.insert(id)) return false;
    if (source_id) group_sources_.push_back(*source_id);
    return true;
  }

  bool fold() {
    unsigned seen = 0;
    string_view id;
    std::optional<string_view> group_id, split_column;
    const bool ok = object([&](string_view key) {
      if (key == "id") return once(seen, 0) && string(id) && !is_blank(id);
      if (key == "group_id") return once(seen, 1) && optional_identifier(group_id);
      if (key == "split_column") return once(seen, 2) && optional_string(split_column);
      if (key == "metadata") return once(seen, 3) && keyed_object();
      return false;
    });
    if (!ok || (seen & 1u) == 0 || !folds_.insert(id)) return false;
    if (!group_id && !split_column) return false;
    if (split_column && is_blank(*split_column)) return false;
    if (group_id) fold_groups_.push_back(*group_id);
    return true;
  }

  bool metadata_schema() {
    std::vector<string_view> names;
    const bool ok = object([&](string_view key) {
      if (key != "fields" || !names.empty()) return false;
      return object([&](string_view name) { return !is_blank(name) && add_key(names, name) && metadata_field(); });
    });
    return ok && !names.empty();
  }

  bool metadata_field() {
    unsigned seen = 0;
    MetadataValueKind kind = MetadataValueKind::String;
    bool required = false;
    std::optional<string_view> unit, description;
    std::size_t allowed = 0;
    const bool ok = object([&](string_view key) {
      if (key == "kind") return once(seen, 0) && enumeration(kind);
      if (key == "required") return once(seen, 1) && boolean(required);
      if (key == "unit") return once(seen, 2) && optional_string(unit);
      if (key == "allowed_values") return once(seen, 3) && array([&] { return ++allowed, value(); });
      if (key == "description") return once(seen, 4) && optional_string(description);
      return false;
    });
    if (!ok || (seen & 1u) == 0) return false;
    if (kind == MetadataValueKind::Categorical && allowed == 0) return false;
    return !unit || !is_blank(*unit);
  }

  // ---- representations

  bool representation_spec(RepresentationFacts& out) {
    unsigned seen = 0;
    string_view id, type_id, container;
    std::optional<string_view> dtype;
    bool sparse = false;
    SignalKind signal = SignalKind::Unknown;
    bool has_sample_axis = false;
    out.rank.reset();
    out.ragged = false;
    out.axes.clear();
    const bool ok = object([&](string_view key) {
      if (key == "id") return once(seen, 0) && identifier(id);
      if (key == "type_id") return once(seen, 1) && identifier(type_id);
      if (key == "rank") return once(seen, 2) && unsigned_integer(out.rank);
      if (key == "axes") return once(seen, 3) && array([&] { return axis(out.axes, has_sample_axis); });
      if (key == "container") return once(seen, 4) && string(container) && !is_blank(container);
      if (key == "dtype") return once(seen, 5) && optional_string(dtype);
      if (key == "sparse") return once(seen, 6) && boolean(sparse);
      if (key == "ragged") return once(seen, 7) && boolean(out.ragged);
      if (key == "signal_type") return once(seen, 8) && (null_next() || enumeration(signal));
      return false;
    });
    if (!ok || (seen & 0x1Bu) != 0x1Bu) return false;
    if (out.rank ? *out.rank != out.axes.size() : !out.ragged) return false;
    return container == "graph_batch" || has_sample_axis;
  }

  bool axis(std::vector<AxisFacts>& axes, bool& has_sample_axis) {
    unsigned seen = 0;
    AxisFacts& facts = axes.emplace_back();
    AxisKind kind = AxisKind::Feature;
    std::optional<string_view> unit;
    std::optional<CoordinateFacts> coordinate;
    const bool ok = object([&](string_view key) {
      if (key == "name") return once(seen, 0) && string(facts.name) && !is_blank(facts.name);
      if (key == "kind") return once(seen, 1) && enumeration(kind);
      if (key == "unit") return once(seen, 2) && optional_string(unit);
      if (key == "size") return once(seen, 3) && unsigned_integer(facts.size);
      if (key == "variable") return once(seen, 4) && boolean(facts.variable);
      if (key == "coordinate") return once(seen, 5) && (null_next() || coordinate_spec(coordinate.emplace()));
      return false;
    });
    if (!ok || (seen & 3u) != 3u) return false;
    has_sample_axis |= kind == AxisKind::Sample;
    if (facts.variable && facts.size) return false;
    if (unit && is_blank(*unit)) return false;
    return !coordinate || coordinates_hold(*coordinate, facts);
  }

  bool coordinate_spec(CoordinateFacts& c) {
    unsigned seen = 0;
    const bool ok = object([&](string_view key) {
      if (key == "dtype") return once(seen, 0) && enumeration(c.dtype.emplace());
      if (key == "ordered") return once(seen, 1) && boolean(c.ordered);
      if (key == "values") return once(seen, 2) && coordinate_values(c);
      return false;
    });
    if (!ok || (seen & 5u) != 5u) return false;
    if (c.deferred) {
      const char* resume = p_;
      p_ = c.deferred;
      if (!explicit_values(c)) return false;
      p_ = resume;
    }
    return true;
  }

  // {"kind":"explicit","values":[...]} or {"kind":"regular_grid","start":S,"step":T},
  // the members in any order and nothing else.
  bool coordinate_values(CoordinateFacts& c) {
    unsigned seen = 0;
    const char* values_at = nullptr;
    const bool ok = object([&](string_view key) {
      if (key == "kind") {
        string_view kind;
        if (!once(seen, 0) || !string(kind)) return false;
        if (kind != "explicit" && kind != "regular_grid") return false;
        c.explicit_values = kind == "explicit";
        return true;
      }
      if (key == "values") {
        if (!once(seen, 1)) return false;
        if (!c.dtype) {
          values_at = p_;
          return value();
        }
        return explicit_values(c);
      }
      if (key == "start") return once(seen, 2) && number(c.start);
      if (key == "step") return once(seen, 3) && number(c.step);
      return false;
    });
    if (!ok || !c.explicit_values) return false;
    if (*c.explicit_values ? seen != 3u : seen != 13u) return false;
    c.deferred = values_at;
    return true;
  }

  // The explicit values, judged by their dtype: what every value must be,
  // their number and whether they are strictly monotonic.
  bool explicit_values(CoordinateFacts& c) {
    c.count = 0;
    c.monotonic = true;
    bool increasing = false;
    if (*c.dtype == CoordinateDType::Numeric) {
      double previous = 0.0;
      return array([&] {
        double x;
        if (!number(x)) return false;
        step_order(c, previous, x, increasing);
        return true;
      });
    }
    if (*c.dtype == CoordinateDType::Datetime) {
      string_view previous;
      return array([&] {
        string_view s;
        if (!string(s) || !is_canonical_utc_seconds(s)) return false;
        step_order(c, previous, s, increasing);
        return true;
      });
    }
    categories_.clear();
    const bool ok = array([&] {
      string_view s;
      if (!string(s) || s.empty()) return false;
      categories_.push_back(s);
      ++c.count;
      return true;
    });
    if (!ok) return false;
    std::sort(categories_.begin(), categories_.end());
    return std::adjacent_find(categories_.begin(), categories_.end()) == categories_.end();
  }

  // Strictly increasing or strictly decreasing, the direction set by the
  // first two values.
  template <class T>
  static void step_order(CoordinateFacts& c, T& previous, const T& x, bool& increasing) {
    if (c.count == 1) increasing = previous < x;
    if (c.count >= 1 && (increasing ? !(previous < x) : !(x < previous))) c.monotonic = false;
    previous = x;
    ++c.count;
  }

  bool coordinates_hold(const CoordinateFacts& c, const AxisFacts& axis) const {
    if (axis.variable) return false;
    if (!*c.explicit_values) {
      return *c.dtype == CoordinateDType::Numeric && axis.size && c.step != 0.0 && c.ordered;
    }
    if (c.count == 0 || (axis.size && *axis.size != c.count)) return false;
    return *c.dtype == CoordinateDType::Categorical || !c.ordered || c.monotonic;
  }

  // ---- shape contracts

  bool shape_contract(ContractFacts& out) {
    unsigned seen = 0;
    const bool ok = object([&](string_view key) {
      if (key == "rank") return once(seen, 0) && unsigned_integer(out.rank);
      if (key == "axis_sizes") {
        return once(seen, 1) && object([&](string_view axis) {
                 for (const SizeBounds& b : out.sizes)
                   if (b.axis == axis) return false;
                 SizeBounds& bounds = out.sizes.emplace_back();
                 bounds.axis = axis;
                 return !is_blank(axis) && size_bounds(bounds);
               });
      }
      if (key == "allow_ragged") return once(seen, 2) && boolean(out.allow_ragged);
      return false;
    });
    return ok && (out.rank || !out.sizes.empty());
  }

  bool size_bounds(SizeBounds& b) {
    unsigned seen = 0;
    const bool ok = object([&](string_view key) {
      if (key == "exact") return once(seen, 0) && unsigned_integer(b.exact);
      if (key == "min") return once(seen, 1) && unsigned_integer(b.min);
      if (key == "max") return once(seen, 2) && unsigned_integer(b.max);
      return false;
    });
    if (!ok || (!b.exact && !b.min && !b.max)) return false;
    if (b.min && b.max && *b.max < *b.min) return false;
    if (b.exact && b.min && *b.exact < *b.min) return false;
    return !(b.exact && b.max && *b.exact > *b.max);
  }

  static bool contract_holds(const ContractFacts& contract, const RepresentationFacts& r) {
    if (contract.rank && r.rank != contract.rank) return false;
    if (r.ragged && !contract.allow_ragged) return false;
    for (const SizeBounds& b : contract.sizes) {
      const auto axis = std::find_if(r.axes.begin(), r.axes.end(), [&](const AxisFacts& a) { return a.name == b.axis; });
      if (axis == r.axes.end()) return false;
      if (axis->size) {
        const std::uint64_t s = *axis->size;
        if ((b.exact && s != *b.exact) || (b.min && s < *b.min) || (b.max && s > *b.max)) return false;
      } else if (!axis->variable) {
        return false;
      }
    }
    return true;
  }

  string_view text_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  StringSet samples_, sources_, groups_, folds_;
  std::vector<string_view> group_sources_, fold_groups_;
  RepresentationFacts representation_;  // the current source's, reused
  std::vector<string_view> categories_;
};

}  // namespace

bool dataset_schema_surely_valid(string_view text) { return SchemaScan(text).document(); }

}  // namespace nomvik_data
