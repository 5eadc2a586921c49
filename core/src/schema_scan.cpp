#include "schema_scan.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvik_data/ids.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/model_json.hpp"
#include "nomvik_data/second_thread.hpp"
#include "nomvik_data/sha256.hpp"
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

// The canonical text as the pass writes it: a buffer grown by doubling,
// written through inline stores (the writes are a few bytes each, a few
// hundred thousand of them per large schema).
//
// A buffer may be kept for the next text: a steady caller then writes into
// pages it has already touched, where a fresh megabyte or two from the heap
// costs hundreds of page faults a call (the heap's top grown and trimmed
// again each time).
class CanonicalText {
 public:
  // A buffer held between texts, with its capacity; empty when none is.
  struct Kept {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
  };

  // With `keep`, the kept buffer is taken if it is large enough, else
  // released before a larger one is allocated. A thread that has kept none
  // yet (or whose last one grew past keeping) has no buffer there even for
  // an empty text: one is allocated, so that the buffer is never null.
  explicit CanonicalText(std::size_t capacity, Kept* keep = nullptr) : keep_(keep) {
    if (keep && keep->data && keep->capacity >= capacity) {
      data_ = std::move(keep->data);
      capacity_ = keep->capacity;
    } else {
      if (keep) keep->data.reset();
      data_.reset(new char[capacity + kSlack]);
      capacity_ = capacity;
    }
    if (keep) keep->capacity = 0;
  }
  // The buffer goes back to be kept, unless it grew past what is worth
  // holding between calls.
  ~CanonicalText() {
    if (keep_ && capacity_ <= kKeepAtMost) {
      keep_->data = std::move(data_);
      keep_->capacity = capacity_;
    }
  }
  CanonicalText(const CanonicalText&) = delete;
  CanonicalText& operator=(const CanonicalText&) = delete;

  std::size_t size() const { return size_; }
  char back() const { return data_[size_ - 1]; }
  string_view view() const { return string_view(data_.get(), size_); }
  string_view view(std::size_t from, std::size_t to) const { return string_view(data_.get() + from, to - from); }
  void shrink_to(std::size_t size) { size_ = size; }

  void push_back(char c) {
    room(1);
    data_[size_++] = c;
  }
  void append(const char* s, std::size_t n) {
    room(n);
    std::memcpy(data_.get() + size_, s, n);
    size_ += n;
  }
  void append(string_view s) { append(s.data(), s.size()); }
  // Bytes of the document ending at least 16 bytes before `limit`: short
  // ones are stored 16 at once (the slack leaves room for the excess).
  void append_from(const char* s, std::size_t n, const char* limit) {
    if (n <= 16 && limit - s >= 16) {
      room(16);
      std::memcpy(data_.get() + size_, s, 16);
      size_ += n;
      return;
    }
    append(s, n);
  }
  void append_double(double v) {
    number_.clear();
    json::append_double(number_, v);
    append(number_);
  }

 private:
  static constexpr std::size_t kSlack = 16;
  // The largest buffer kept: the canonical text of a schema of about three
  // megabytes in one part, or twice that in two.
  static constexpr std::size_t kKeepAtMost = std::size_t{4} << 20;

  void room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
  }
  void grow(std::size_t n) {
    const std::size_t capacity = std::max(2 * capacity_, size_ + n + 1024);
    std::unique_ptr<char[]> data(new char[capacity + kSlack]);
    std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  Kept* keep_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  std::string number_;
};

// A member of a record as the canonical writing lays it out: its name, and
// what is written when the document leaves it out (nullptr: nothing, and
// nothing either for a null, or for an empty list or map when `omit_empty`).
// The members of each table are in declaration order.
struct Field {
  string_view name;
  const char* absent = nullptr;
  bool omit_empty = false;
};

constexpr Field kDocumentFields[] = {{"dataset_id"}, {"sample_ids"}, {"sources"}, {"targets", "{}"}, {"metadata", "{}"},
                                     {"metadata_schema"}, {"groups", nullptr, true}, {"folds", nullptr, true}};
constexpr Field kSourceFields[] = {{"id"}, {"name"}, {"type_id"}, {"modality"}, {"native_representation"},
                                   {"sample_key"}, {"granularity"}, {"schema", "{}"}, {"tags", "{}"},
                                   {"shape_contract"}};
constexpr Field kGroupFields[] = {{"id"}, {"kind"}, {"column"}, {"source_id"}, {"strict", "false"},
                                  {"metadata", nullptr, true}};
constexpr Field kFoldFields[] = {{"id"}, {"group_id"}, {"split_column"}, {"metadata", nullptr, true}};
constexpr Field kMetadataSchemaFields[] = {{"fields"}};
constexpr Field kMetadataFieldFields[] = {{"kind"}, {"required", "false"}, {"unit"},
                                          {"allowed_values", nullptr, true}, {"description"}};
constexpr Field kRepresentationFields[] = {{"id"}, {"type_id"}, {"rank", "null"}, {"axes"}, {"container"},
                                           {"dtype", "null"}, {"sparse", "false"}, {"ragged", "false"},
                                           {"signal_type"}};
constexpr Field kAxisFields[] = {{"name"}, {"kind"}, {"unit", "null"}, {"size", "null"}, {"variable", "false"},
                                 {"coordinate"}};
constexpr Field kCoordinateFields[] = {{"dtype"}, {"ordered", "false"}, {"values"}};
constexpr Field kCoordinateValuesFields[] = {{"kind"}, {"values"}, {"start"}, {"step"}};
constexpr Field kContractFields[] = {{"rank"}, {"axis_sizes", nullptr, true}, {"allow_ragged", "false"}};
constexpr Field kSizeBoundsFields[] = {{"exact"}, {"min"}, {"max"}};

class SchemaScan {
  // A piece of the canonical text: an element of a sorted list or a member
  // of a map, with its key.
  struct Piece {
    string_view key;
    std::size_t begin, end;
    const CanonicalText* in;
  };
  struct Listed {
    std::size_t from = 0, to = 0;  // the elements' text, between the brackets
    std::vector<Piece> pieces;     // in id order once the list is closed
  };

 public:
  // What the reader of the first part needs of the second: where the second
  // reader starts (a guess at an element of the sources' list), and its
  // result once it is done.
  struct HandOver {
    const char* from;
    SchemaScan* reader;
    std::function<bool()> finish;  // waits for the second reader: true when it read on to the list's end
  };

  // With `out`, the pass also writes the schema's canonical text there as it
  // reads (records' members in declaration order with their defaults, keys
  // of maps ascending, numbers in the writer's notation, the lists of
  // samples, sources, groups and folds in id order). What that writing does
  // not follow (members out of declaration order, map keys not ascending, a
  // "-0") makes the pass answer "not known" as a fault would.
  explicit SchemaScan(string_view text, CanonicalText* out = nullptr)
      : text_(text), p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool document() {
    unsigned seen = 0;
    string_view dataset_id;
    const bool ok = record(kDocumentFields, seen, [&](unsigned k) {
      switch (k) {
        case 0: return string(dataset_id) && !is_blank(dataset_id);
        case 1: return sample_ids();
        case 2: return sorted_list([&] { return source(); }, true);
        case 3: return representation_map(true);
        case 4: return representation_map(false);
        case 5: return null_next() || metadata_schema();
        case 6: return sorted_list([&] { return group(); });
        default: return sorted_list([&] { return fold(); });
      }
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

  // Called before every token: kept inline, which the compiler stops doing
  // on its own once the class's readers grow.
  [[gnu::always_inline]] int next() {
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

  // A number of a free-form value: the generic value keeps an integer as
  // its text and writes a fraction in the writer's notation. It reads "-0"
  // as the integer 0, which is left to the exact writing.
  bool free_number(double& out) {
    next();
    const char* s = p_;
    if (!number(out)) return false;
    if (!out_) return true;
    const string_view t(s, static_cast<std::size_t>(p_ - s));
    if (t.find('.') != string_view::npos) return out_->append_double(out), true;
    return t != "-0";
  }

  // A number of a member declared as a double: always in the writer's notation.
  bool double_member(double& out) {
    if (!number(out)) return false;
    if (out_) out_->append_double(out);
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

  // ---- canonical writing (only with `out_`)
  //
  // A value whose reading wrote nothing (a string, an integer, a literal) is
  // written as it stands in the text: the pass took only strings that need
  // no escape and numbers in the writer's own notation for them.
  template <class Read>
  bool written_value(Read read) {
    const std::size_t at = out_->size();
    next();
    const char* begin = p_;
    if (!read()) return false;
    if (out_->size() == at) out_->append_from(begin, static_cast<std::size_t>(p_ - begin), end_);
    return true;
  }

  void separator() {
    if (out_->back() != '{') out_->push_back(',');
  }

  // A key is a view into the text, between its quotes, with no escape.
  void write_key(string_view key) {
    out_->append_from(key.data() - 1, key.size() + 2, end_);
    out_->push_back(':');
  }

  // Member names are short and most differ in length or first byte: a
  // library call per comparison would cost more than the comparison.
  static bool same_name(string_view a, string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (a[k] != b[k]) return false;
    return true;
  }

  // A record: its members looked up in `fields`, each at most once; written
  // in declaration order with the defaults of those the document leaves
  // out, which needs the document's members in that order.
  template <std::size_t N, class Member>
  bool record(const Field (&fields)[N], unsigned& seen, Member member) {
    unsigned next_field = 0;
    if (out_) out_->push_back('{');
    const bool ok = object([&](string_view key) {
      unsigned k = 0;
      while (k < N && !same_name(fields[k].name, key)) ++k;
      if (k == N || !once(seen, k)) return false;
      if (!out_) return member(k);
      if (k < next_field) return false;
      for (; next_field < k; ++next_field) write_absent(fields[next_field]);
      ++next_field;
      const std::size_t at = out_->size();
      separator();
      write_key(key);
      const std::size_t value_at = out_->size();
      if (!written_value([&] { return member(k); })) return false;
      if (omitted(fields[k], value_at)) {
        out_->shrink_to(at);
        if (!listed_.empty() && listed_.back().from > at) listed_.pop_back();
      }
      return true;
    });
    if (!ok) return false;
    if (out_) {
      for (; next_field < N; ++next_field) write_absent(fields[next_field]);
      out_->push_back('}');
    }
    return true;
  }

  void write_absent(const Field& f) {
    if (!f.absent) return;
    separator();
    out_->push_back('"');
    out_->append(f.name);
    out_->append("\":");
    out_->append(f.absent);
  }

  bool omitted(const Field& f, std::size_t value_at) const {
    if (f.absent) return false;
    const string_view v = out_->view(value_at, out_->size());
    return v == "null" || (f.omit_empty && (v == "{}" || v == "[]"));
  }

  // An object keyed by text (a map or a free-form object), written with its
  // keys ascending. A repeated key is left to the exact writing.
  template <class Member>
  bool map(Member member) {
    if (!out_) return object(member);
    const std::size_t first = pieces_.size();
    out_->push_back('{');
    const bool ok = object([&](string_view key) {
      if (pieces_.size() != first) out_->push_back(',');
      const std::size_t at = out_->size();
      write_key(key);
      if (!written_value([&] { return member(key); })) return false;
      pieces_.push_back({key, at, out_->size(), out_});
      return true;
    });
    if (!ok || !put_in_order(first)) return false;
    out_->push_back('}');
    return true;
  }

  template <class Element>
  bool list(Element element) {
    if (!out_) return array(element);
    out_->push_back('[');
    bool first = true;
    const bool ok = array([&] {
      if (!first) out_->push_back(',');
      first = false;
      return written_value(element);
    });
    if (ok) out_->push_back(']');
    return ok;
  }

  // A list of the document put in the order of its elements' ids, which
  // each element leaves in `id_`. Its elements are written as they come and
  // digested in that order (see `digest`), not moved: they are nearly the
  // whole text. The sources' list may be handed over to a second reader at
  // an element's start (see `hand_over`).
  template <class Element>
  bool sorted_list(Element element, bool sources = false) {
    if (!out_) return array(element);
    Listed& list = listed_.emplace_back();
    out_->push_back('[');
    list.from = out_->size();
    const bool ok = array([&] {
      if (sources && hand_over_ && next() >= 0 && p_ >= hand_over_->from) {
        if (p_ == hand_over_->from) return take_over(list);
        hand_over_ = nullptr;  // the guess fell inside an element: read on alone
      }
      return listed_element(list, element);
    });
    if (sources) hand_over_ = nullptr;
    if (!ok) return false;
    list.to = out_->size();
    const auto by_key = [](const Piece& a, const Piece& b) { return a.key < b.key; };
    if (!std::is_sorted(list.pieces.begin(), list.pieces.end(), by_key))
      std::sort(list.pieces.begin(), list.pieces.end(), by_key);
    out_->push_back(']');
    return true;
  }

  template <class Element>
  bool listed_element(Listed& list, Element element) {
    const std::size_t at = out_->size();
    if (!written_value(element)) return false;
    list.pieces.push_back({id_, at, out_->size(), out_});
    return true;
  }

  // The rest of the sources' list as the second reader found it: its
  // elements join this reader's, and the reading goes on at the list's
  // closing bracket.
  bool take_over(Listed& list) {
    HandOver& h = *std::exchange(hand_over_, nullptr);
    if (!h.finish()) return false;
    const Listed& rest = h.reader->listed_.front();
    for (const Piece& piece : rest.pieces) {
      if (!sources_.insert(piece.key)) return false;
      list.pieces.push_back(piece);
    }
    p_ = h.reader->p_;
    return true;
  }

 public:
  // The second reader: reads the elements of the sources' list from `from`
  // on, up to the list's closing bracket (left to the first reader).
  bool sources_from(const char* from) {
    p_ = from;
    depth_ = 2;  // in the document and its list, as the first reader is there
    Listed& list = listed_.emplace_back();
    while (true) {
      if (!listed_element(list, [&] { return source(); })) return false;
      const int c = next();
      if (c == ']') return true;
      if (c != ',') return false;
      ++p_;
    }
  }

  void hand_over(HandOver* h) { hand_over_ = h; }

  // Digests the canonical text written: the text, with each sorted list's
  // elements taken in their order and a comma between two.
  void digest(Sha256& sha) const {
    const string_view out = out_->view();
    std::size_t at = 0;
    for (const Listed& list : listed_) {
      sha.update(out.substr(at, list.from - at));
      for (std::size_t k = 0; k < list.pieces.size(); ++k) {
        if (k) sha.update(",", 1);
        const Piece& piece = list.pieces[k];
        sha.update(piece.in->view(piece.begin, piece.end));
      }
      at = list.to;
    }
    sha.update(out.substr(at));
  }

 private:

  // The pieces written since pieces_[first] (one after the other, a comma
  // between two) moved into the order of their keys, unless they came in
  // that order. False on a repeated key.
  bool put_in_order(std::size_t first) {
    const auto begin = pieces_.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = pieces_.end();
    const auto not_before = [](const Piece& a, const Piece& b) { return !(a.key < b.key); };
    bool ok = true;
    if (std::adjacent_find(begin, end, not_before) != end) {
      const std::size_t from = begin->begin;
      std::sort(begin, end, [](const Piece& a, const Piece& b) { return a.key < b.key; });
      ok = std::adjacent_find(begin, end, not_before) == end;
      scratch_.assign(out_->view(from, out_->size()));
      out_->shrink_to(from);
      for (auto piece = begin; piece != end; ++piece) {
        if (piece != begin) out_->push_back(',');
        out_->append(scratch_.data() + (piece->begin - from), piece->end - piece->begin);
      }
    }
    pieces_.resize(first);
    return ok;
  }

  // Any JSON value, checked for syntax only.
  bool value() {
    switch (next()) {
      case '{': return map([&](string_view) { return value(); });
      case '[': return list([&] { return value(); });
      case '"': { string_view s; return string(s); }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: { double d; return free_number(d); }
    }
  }

  // A free-form object whose keys must not be blank.
  bool keyed_object() {
    return map([&](string_view key) { return !is_blank(key) && value(); });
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
    const bool ok = sorted_list([&] {
      ++count;
      return identifier(id_) && samples_.insert(id_);
    });
    return ok && count > 0;
  }

  bool source() {
    unsigned seen = 0;
    string_view id, name, type_id, modality, sample_key;
    SourceGranularity granularity = SourceGranularity::PerSample;
    std::optional<ContractFacts> contract;
    RepresentationFacts& representation = representation_;
    const bool ok = record(kSourceFields, seen, [&](unsigned k) {
      switch (k) {
        case 0: return identifier(id);
        case 1: return string(name) && !is_blank(name);
        case 2: return identifier(type_id);
        case 3: return string(modality);
        case 4: return representation_spec(representation);
        case 5: return string(sample_key) && !is_blank(sample_key);
        case 6: return enumeration(granularity);
        case 7:
        case 8: return map([&](string_view) { return value(); });
        default: return null_next() || shape_contract(contract.emplace());
      }
    });
    if (!ok || (seen & 0x7Fu) != 0x7Fu || !sources_.insert(id)) return false;
    id_ = id;
    return !contract || contract_holds(*contract, representation);
  }

  bool representation_map(bool identifier_keys) {
    std::vector<string_view> keys;
    RepresentationFacts facts;
    return map([&](string_view key) {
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
    const bool ok = record(kGroupFields, seen, [&](unsigned k) {
      switch (k) {
        case 0: return identifier(id);
        case 1: return enumeration(kind);
        case 2: return string(column) && !is_blank(column);
        case 3: return optional_identifier(source_id);
        case 4: return boolean(strict);
        default: return keyed_object();
      }
    });
    if (!ok || (seen & 7u) != 7u || !groups_.insert(id)) return false;
    if (source_id) group_sources_.push_back(*source_id);
    id_ = id;
    return true;
  }

  bool fold() {
    unsigned seen = 0;
    string_view id;
    std::optional<string_view> group_id, split_column;
    const bool ok = record(kFoldFields, seen, [&](unsigned k) {
      switch (k) {
        case 0: return string(id) && !is_blank(id);
        case 1: return optional_identifier(group_id);
        case 2: return optional_string(split_column);
        default: return keyed_object();
      }
    });
    if (!ok || (seen & 1u) == 0 || !folds_.insert(id)) return false;
    if (!group_id && !split_column) return false;
    if (split_column && is_blank(*split_column)) return false;
    if (group_id) fold_groups_.push_back(*group_id);
    id_ = id;
    return true;
  }

  bool metadata_schema() {
    std::vector<string_view> names;
    unsigned seen = 0;
    const bool ok = record(kMetadataSchemaFields, seen, [&](unsigned) {
      return map([&](string_view name) { return !is_blank(name) && add_key(names, name) && metadata_field(); });
    });
    return ok && !names.empty();
  }

  bool metadata_field() {
    unsigned seen = 0;
    MetadataValueKind kind = MetadataValueKind::String;
    bool required = false;
    std::optional<string_view> unit, description;
    std::size_t allowed = 0;
    const bool ok = record(kMetadataFieldFields, seen, [&](unsigned k) {
      switch (k) {
        case 0: return enumeration(kind);
        case 1: return boolean(required);
        case 2: return optional_string(unit);
        case 3: return list([&] { return ++allowed, value(); });
        default: return optional_string(description);
      }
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
    const bool ok = record(kRepresentationFields, seen, [&](unsigned k) {
      switch (k) {
        case 0: return identifier(id);
        case 1: return identifier(type_id);
        case 2: return unsigned_integer(out.rank);
        case 3: return list([&] { return axis(out.axes, has_sample_axis); });
        case 4: return string(container) && !is_blank(container);
        case 5: return optional_string(dtype);
        case 6: return boolean(sparse);
        case 7: return boolean(out.ragged);
        default: return null_next() || enumeration(signal);
      }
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
    const bool ok = record(kAxisFields, seen, [&](unsigned k) {
      switch (k) {
        case 0: return string(facts.name) && !is_blank(facts.name);
        case 1: return enumeration(kind);
        case 2: return optional_string(unit);
        case 3: return unsigned_integer(facts.size);
        case 4: return boolean(facts.variable);
        default: return null_next() || coordinate_spec(coordinate.emplace());
      }
    });
    if (!ok || (seen & 3u) != 3u) return false;
    has_sample_axis |= kind == AxisKind::Sample;
    if (facts.variable && facts.size) return false;
    if (unit && is_blank(*unit)) return false;
    return !coordinate || coordinates_hold(*coordinate, facts);
  }

  bool coordinate_spec(CoordinateFacts& c) {
    unsigned seen = 0;
    const bool ok = record(kCoordinateFields, seen, [&](unsigned k) {
      switch (k) {
        case 0: return enumeration(c.dtype.emplace());
        case 1: return boolean(c.ordered);
        default: return coordinate_values(c);
      }
    });
    if (!ok || (seen & 5u) != 5u) return false;
    if (c.deferred) {
      // Read again for their dtype; they were written when first read.
      const char* resume = p_;
      CanonicalText* out = std::exchange(out_, nullptr);
      p_ = c.deferred;
      const bool values_hold = explicit_values(c);
      out_ = out;
      if (!values_hold) return false;
      p_ = resume;
    }
    return true;
  }

  // {"kind":"explicit","values":[...]} or {"kind":"regular_grid","start":S,"step":T},
  // the members in any order and nothing else.
  bool coordinate_values(CoordinateFacts& c) {
    unsigned seen = 0;
    const char* values_at = nullptr;
    const bool ok = record(kCoordinateValuesFields, seen, [&](unsigned k) {
      switch (k) {
        case 0: {
          string_view kind;
          if (!string(kind)) return false;
          if (kind != "explicit" && kind != "regular_grid") return false;
          c.explicit_values = kind == "explicit";
          return true;
        }
        case 1:
          if (!c.dtype) {
            values_at = p_;
            return value();
          }
          return explicit_values(c);
        case 2: return double_member(c.start);
        default: return double_member(c.step);
      }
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
      return list([&] {
        double x;
        if (!free_number(x)) return false;
        step_order(c, previous, x, increasing);
        return true;
      });
    }
    if (*c.dtype == CoordinateDType::Datetime) {
      string_view previous;
      return list([&] {
        string_view s;
        if (!string(s) || !is_canonical_utc_seconds(s)) return false;
        step_order(c, previous, s, increasing);
        return true;
      });
    }
    categories_.clear();
    const bool ok = list([&] {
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
    const bool ok = record(kContractFields, seen, [&](unsigned k) {
      switch (k) {
        case 0: return unsigned_integer(out.rank);
        case 1:
          return map([&](string_view axis) {
            for (const SizeBounds& b : out.sizes)
              if (b.axis == axis) return false;
            SizeBounds& bounds = out.sizes.emplace_back();
            bounds.axis = axis;
            return !is_blank(axis) && size_bounds(bounds);
          });
        default: return boolean(out.allow_ragged);
      }
    });
    return ok && (out.rank || !out.sizes.empty());
  }

  bool size_bounds(SizeBounds& b) {
    unsigned seen = 0;
    const bool ok = record(kSizeBoundsFields, seen, [&](unsigned k) {
      switch (k) {
        case 0: return unsigned_integer(b.exact);
        case 1: return unsigned_integer(b.min);
        default: return unsigned_integer(b.max);
      }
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
  // The canonical writing's: the text, what a sorted list or a map has
  // written of its elements so far (a stack, as they nest), the id of the
  // last element read of a sorted list.
  CanonicalText* out_;
  std::vector<Piece> pieces_;
  std::string scratch_;
  std::vector<Listed> listed_;
  HandOver* hand_over_ = nullptr;
  string_view id_;
};

}  // namespace

bool dataset_schema_surely_valid(string_view text) { return SchemaScan(text).document(); }

std::optional<std::string> dataset_schema_fingerprint_if_valid(string_view text, std::size_t two_threads_from) {
  // A large schema is read in two parts: the second reader takes the
  // sources' list from a guess at one of its elements past the middle of
  // the text (an object that starts with its id, as written ones do), the
  // first reads up to there, takes the second's elements
  // over and reads on. The canonical writing and the digest are what make a
  // fingerprint cost more than a validation; this hides the writing.
  const std::size_t split = text.size() >= two_threads_from ? guess_second_half(text, "\"id\"") : text.size();
  const bool two_parts = split < text.size();
  const std::size_t first_size = two_parts ? split : text.size();
  // The calling thread keeps both parts' buffers for its next call (the
  // second part's is written on another thread, but only while this call
  // waits for it). Each call writes from the start of its buffers, so
  // nothing of an earlier text is read.
  thread_local CanonicalText::Kept kept[2];
  CanonicalText canonical(first_size + first_size / 4, &kept[0]);
  CanonicalText second_canonical(two_parts ? (text.size() - split) + (text.size() - split) / 4 : 0, &kept[1]);
  SchemaScan scan(text, &canonical);
  SchemaScan second(text, &second_canonical);
  threads::SecondThread second_reading(two_parts, [&] { return two_parts && second.sources_from(text.data() + split); });
  SchemaScan::HandOver hand_over{text.data() + split, &second, [&] { return second_reading.get(); }};
  if (two_parts) scan.hand_over(&hand_over);
  if (!scan.document()) return std::nullopt;
  Sha256 digest;
  scan.digest(digest);
  return to_hex(digest.finish());
}

}  // namespace nomvik_data
