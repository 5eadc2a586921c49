#include "relation_scan.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "nomvik_data/json.hpp"
#include "nomvik_data/relation_digest.hpp"
#include "nomvik_data/relation.hpp"
#include "nomvik_data/relation_json.hpp"
#include "nomvik_data/second_thread.hpp"
#include "nomvik_data/string_set.hpp"
#include "nomvik_data/text.hpp"
#include "canonical_row.hpp"
#include "relation_internal.hpp"
#include "text_scan.hpp"

namespace nomvik_data {

namespace {

using relation_internal::is_hex_digest;

// Free-form values nested deeper than this are left to the exact reader
// (whose own limit, counted from the document's top, is far above it).
constexpr int kMaxFreeDepth = 48;
// Numbers longer than this are left to the exact reader: shorter ones without
// an exponent always read as a finite number.
constexpr std::size_t kMaxNumberText = 300;

// An identifier of a row: where its text lies, its length (0: absent) and
// its code: the top 24 bits of its hash and its length in the low 8 bits
// (identifiers are at most 128 bytes), so that equal codes mean equal
// lengths and a table slot needs no length of its own.
struct IdRef {
  std::uint32_t at = 0;
  std::uint32_t len = 0;
  std::uint32_t hash = 0;
};

// Equal bytes of two identifiers of the same length, eight at a time (a call
// to memcmp costs more than the comparison of such short texts).
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n > 0; ++a, ++b, --n)
    if (*a != *b) return false;
  return true;
}

// A 32-bit hash of an identifier's n bytes at s: words mixed by
// multiplication, finished with an avalanche so that the low bits that pick
// a slot are good. Short texts are read as two overlapping words, their
// length mixed in first.
inline std::uint32_t identifier_hash(const char* s, std::size_t n) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x243F6A8885A308D3ull ^ (n * kMul);
  const auto mix = [&h](std::uint64_t w) {
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  };
  const auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  const auto half_word = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return std::uint64_t{w};
  };
  if (n >= 8) {
    for (; n > 8; s += 8, n -= 8) mix(word(s));
    mix(word(s + n - 8));
  } else if (n >= 4) {
    mix(half_word(s) | half_word(s + n - 4) << 32);
  } else if (n > 0) {
    const auto byte = [s](std::size_t k) { return std::uint64_t{static_cast<unsigned char>(s[k])}; };
    mix(byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// What the cross-row rules need of a row.
struct RowIds {
  IdRef observation, sample, group, origin;
};

// A stretch of the text (len 0: absent).
struct Span {
  std::uint32_t at = 0;
  std::uint32_t len = 0;
};

// A row's identifiers as a reading keeps them once the rules are judged:
// where they lie, without their codes (32 bytes a row rather than 48).
struct RowSpans {
  Span observation, sample, group, origin;

  static RowSpans of(const RowIds& r) {
    const auto span = [](const IdRef& id) { return Span{id.at, id.len}; };
    return RowSpans{span(r.observation), span(r.sample), span(r.group), span(r.origin)};
  }
};

// Where the rest of a row lies, for writing its canonical text: the
// identifiers and the augmentation's texts without their quotes, the free
// values whole.
struct RowShape {
  Span row, source, target, repetition, metadata, tags, transform, digest, augmentation_metadata;
  bool augmented = false, excluded = false, augmentation = false;
};

enum class Member : int {
  ObservationId, SampleId, SourceId, TargetId, GroupId, OriginId, RepetitionId,
  Augmented, Excluded, Metadata, Tags, Augmentation, Unknown
};

// The member a row's member name names. The size picks the candidates and
// each is compared as a whole of known length, which compiles to a word or
// two of comparison rather than a call.
Member row_member(std::string_view name) {
  const auto is = [&name]<std::size_t N>(const char (&word)[N]) {
    return std::memcmp(name.data(), word, N - 1) == 0;
  };
  switch (name.size()) {
    case 4: return is("tags") ? Member::Tags : Member::Unknown;
    case 8:
      if (is("group_id")) return Member::GroupId;
      if (is("metadata")) return Member::Metadata;
      if (is("excluded")) return Member::Excluded;
      return Member::Unknown;
    case 9:
      if (is("sample_id")) return Member::SampleId;
      if (is("source_id")) return Member::SourceId;
      if (is("origin_id")) return Member::OriginId;
      if (is("augmented")) return Member::Augmented;
      if (is("target_id")) return Member::TargetId;
      return Member::Unknown;
    case 12: return is("augmentation") ? Member::Augmentation : Member::Unknown;
    case 13: return is("repetition_id") ? Member::RepetitionId : Member::Unknown;
    case 14: return is("observation_id") ? Member::ObservationId : Member::Unknown;
    default: return Member::Unknown;
  }
}

// A set of identifiers of the text, or a map from them to identifiers, in
// open addressing. A slot keeps where the key lies and its code (8 bytes, 16
// with a value), so a table of a large table's identifiers stays small and
// grows without reading a key again; key bytes are compared only when the
// codes agree. A key's first slot comes from the top bits of its code.
struct NoValue {};

template <class V>
class IdTable {
 public:
  IdTable(const char* base, std::size_t expected) : base_(base) { allocate(capacity_for(expected)); }
  ~IdTable() { detail::free_zeroed(slots_, (mask_ + 1) * sizeof(Slot)); }
  IdTable(const IdTable&) = delete;
  IdTable& operator=(const IdTable&) = delete;

  // The slot for `id`: found (its value in `value`) or taken for it.
  bool insert(const IdRef& id, V value, V*& found) {
    if (2 * (count_ + 1) > mask_ + 1) grow();
    for (std::size_t k = home(id.hash);; k = (k + 1) & mask_) {
      Slot& s = slots_[k];
      if (s.at == 0) {
        s = Slot{id.at, id.hash, value};
        ++count_;
        found = &s.value;
        return true;
      }
      if (holds(s, id)) {
        found = &s.value;
        return false;
      }
    }
  }
  void prefetch(const IdRef& id) const { detail::prefetch_line(&slots_[home(id.hash)]); }

  const V* find(const IdRef& id) const {
    for (std::size_t k = home(id.hash);; k = (k + 1) & mask_) {
      const Slot& s = slots_[k];
      if (s.at == 0) return nullptr;
      if (holds(s, id)) return &s.value;
    }
  }
  bool contains(const IdRef& id) const { return find(id) != nullptr; }

  // Calls visit(key, value) for every key; false as soon as a call is.
  template <class Visit>
  bool all_of(Visit visit) const {
    for (std::size_t k = 0; k <= mask_; ++k) {
      const Slot& s = slots_[k];
      if (s.at != 0 && !visit(IdRef{s.at, s.hash & 0xFFu, s.hash}, s.value)) return false;
    }
    return true;
  }

  // Room for `more` keys besides those held, moved to at once.
  void reserve_more(std::size_t more) {
    if (capacity_for(count_ + more) > mask_ + 1) move_to(capacity_for(count_ + more));
  }

 private:
  // No identifier starts at the text's first byte, so `at` 0 marks a free
  // slot.
  struct Slot {
    std::uint32_t at;
    std::uint32_t hash;
    [[no_unique_address]] V value;
  };
  std::size_t home(std::uint32_t code) const { return code >> shift_; }
  bool holds(const Slot& s, const IdRef& id) const {
    return s.hash == id.hash && same_bytes(base_ + s.at, base_ + id.at, id.len);
  }
  void allocate(std::size_t cap) {
    slots_ = static_cast<Slot*>(detail::allocate_zeroed(cap * sizeof(Slot)));
    mask_ = cap - 1;
    shift_ = 32 - std::countr_zero(cap);
  }
  static std::size_t capacity_for(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2 && cap < (std::size_t{1} << 31)) cap <<= 1;
    return cap;
  }
  void grow() { move_to((mask_ + 1) * 2); }
  void move_to(std::size_t cap) {
    Slot* old = slots_;
    const std::size_t old_cap = mask_ + 1;
    allocate(cap);
    for (std::size_t k = 0; k < old_cap; ++k) {
      if (old[k].at == 0) continue;
      std::size_t j = home(old[k].hash);
      while (slots_[j].at != 0) j = (j + 1) & mask_;
      slots_[j] = old[k];
    }
    detail::free_zeroed(old, old_cap * sizeof(Slot));
  }

  const char* base_;
  std::size_t mask_ = 0;
  int shift_ = 32;
  std::size_t count_ = 0;
  Slot* slots_ = nullptr;
};

// The group of a sample's rows, as the groups table keeps it.
struct GroupAt {
  std::uint32_t at, len;
};

// The cross-row rules over the rows of one half of the array, judged as each
// row is read (while its text, and that of the rows just before it, is in
// the cache): observation ids unique, one group per sample, every origin an
// observation. Origins that name no observation read so far wait in
// `pending`.
class HalfRules {
 public:
  HalfRules(const char* base, std::size_t expected_rows)
      : base_(base), observations(base, expected_rows), groups(base, expected_rows) {}

  // Fetches the slots that add(r) will probe.
  void prefetch(const RowIds& r) const {
    observations.prefetch(r.observation);
    if (r.group.len != 0) groups.prefetch(r.sample);
    if (r.origin.len != 0) observations.prefetch(r.origin);
  }

  bool add(const RowIds& r) {
    NoValue* unused;
    if (!observations.insert(r.observation, {}, unused)) return false;
    if (r.group.len != 0) {
      GroupAt* found;
      if (!groups.insert(r.sample, GroupAt{r.group.at, r.group.len}, found) && !same_group(*found, r.group))
        return false;
    }
    if (r.origin.len != 0 && !observations.contains(r.origin)) pending.push_back(r.origin);
    return true;
  }

  // Room for `rows` rows more.
  void reserve_more(std::size_t rows) {
    observations.reserve_more(rows);
    groups.reserve_more(rows);
  }

  // At the end of the half: the origins that still name no observation of
  // it.
  void settle() {
    std::erase_if(pending, [this](const IdRef& origin) { return observations.contains(origin); });
  }

  bool same_group(const GroupAt& a, const IdRef& b) const {
    return a.len == b.len && same_bytes(base_ + a.at, base_ + b.at, b.len);
  }

  const char* base_;
  IdTable<NoValue> observations;
  IdTable<GroupAt> groups;
  std::vector<IdRef> pending;
};

// Reads rows of the table in place. Every read function returns false on
// anything it does not follow as well as on faults: the caller then knows
// nothing and hands the text to the exact reader.
class Scanner {
 public:
  // With `shapes`, each row's shape is noted beside its identifiers.
  Scanner(std::string_view text, std::size_t from, std::vector<RowShape>* shapes = nullptr)
      : base_(text.data()), p_(text.data() + from), end_(text.data() + text.size()), shapes_(shapes) {}

  std::size_t offset() const { return static_cast<std::size_t>(p_ - base_); }

  // The next byte after white space, or -1 at the end. Called between any
  // two tokens, so the common cases (no space, one space) come first.
  [[gnu::always_inline]] int next() {
    if (p_ < end_ && !is_ws(static_cast<unsigned char>(*p_))) return static_cast<unsigned char>(*p_);
    while (p_ < end_ && is_ws(static_cast<unsigned char>(*p_))) ++p_;
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  bool take(char c) {
    if (next() != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  bool at_end() { return next() < 0; }

  // The document's head, up to the first row: {"rows":[ (and a non-empty
  // array).
  bool head() {
    if (!take('{') || !take('"')) return false;
    std::string_view name;
    if (!plain_name(name) || name != "rows" || !take(':') || !take('[')) return false;
    return next() == '{';
  }

  enum class Rows { Fault, End, Stopped, Passed };

  // Rows from here, each followed by `,` or by the array's end (then the
  // document's end must follow). Stops before the row starting at
  // `stop_at` (a guess of where the second half begins); Passed when a row
  // separator lies beyond it instead, with this reader at that row's start.
  // Each row is judged alone and against the rows before it by `rules`;
  // its identifiers go to `out` when the caller keeps them. A row is put to
  // `rules` once the next one has been read, its table slots fetched in the
  // meantime: the tables of a large table do not fit in the cache, and
  // otherwise every probe would stall on its miss.
  //
  // Once the first rows are read, their length tells how many rows the rest
  // of the text holds, and the tables and lists are given room for them at
  // once (rather than grown by doubling, each time a copy and for a while
  // twice the memory).
  Rows rows(HalfRules& rules, std::vector<RowSpans>* out, std::size_t stop_at) {
    constexpr std::size_t kAhead = 4;  // a power of two
    constexpr std::size_t kSampled = 64;
    RowIds waiting[kAhead];
    std::size_t read = 0, judged = 0;
    const std::size_t from = (next(), offset());
    const std::size_t until = std::min(stop_at, static_cast<std::size_t>(end_ - base_));
    const auto settle = [&](Rows outcome) {
      for (; judged < read; ++judged)
        if (!rules.add(waiting[judged % kAhead])) return Rows::Fault;
      return outcome;
    };
    while (true) {
      const std::size_t here = (next(), offset());
      if (here == stop_at) return settle(Rows::Stopped);
      if (here > stop_at) return settle(Rows::Passed);
      RowIds ids;
      RowShape shape;
      if (!row(ids, shapes_ ? &shape : nullptr)) return Rows::Fault;
      rules.prefetch(ids);
      if (read - judged == kAhead && !rules.add(waiting[judged++ % kAhead])) return Rows::Fault;
      waiting[read++ % kAhead] = ids;
      if (out) out->push_back(RowSpans::of(ids));
      if (shapes_) shapes_->push_back(shape);
      if (read == kSampled) {
        // A sixteenth more than the rows sampled foretell.
        const std::size_t rows = (until - from) * kSampled / (offset() - from);
        const std::size_t room = rows + rows / 16 - kSampled;
        rules.reserve_more(room);
        if (out) out->reserve(out->size() + room);
        if (shapes_) shapes_->reserve(shapes_->size() + room);
      }
      const int c = next();
      ++p_;
      if (c == ',') continue;
      return c == ']' && take('}') && at_end() ? settle(Rows::End) : Rows::Fault;
    }
  }

 private:
  // After the opening quote of a member name: its text, which must need no
  // decoding.
  bool plain_name(std::string_view& out) { return plain_ascii_string(p_, end_, out); }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool boolean(bool& out) {
    const int c = next();
    out = c == 't';
    return c == 't' ? literal("true") : literal("false");
  }

  // A member that may be null: takes the null and says so.
  bool null_next() { return next() == 'n' && literal("null"); }

  bool identifier(IdRef& out) {
    if (!take('"')) return false;
    const char* s = p_;
    p_ = identifier_run(p_, end_);
    const std::size_t n = static_cast<std::size_t>(p_ - s);
    if (p_ == end_ || *p_ != '"' || n == 0 || n > 128) return false;
    ++p_;
    out.at = static_cast<std::uint32_t>(s - base_);
    out.len = static_cast<std::uint32_t>(n);
    out.hash = (identifier_hash(s, n) & ~0xFFu) | static_cast<std::uint32_t>(n);
    return true;
  }

  const char* plain_run(const char* p, bool& high) const { return plain_string_run(p, end_, high); }

  // After the opening quote of a row's member name: the member it names,
  // with this reader after its closing quote. A name that needs decoding or
  // holds a byte from 0x80 names none (a plain name of printable ASCII is
  // all the members have).
  Member member_name() {
    bool high = false;
    const char* close = plain_run(p_, high);
    if (close == end_ || *close != '"' || high) return Member::Unknown;
    const std::string_view name(p_, static_cast<std::size_t>(close - p_));
    p_ = close + 1;
    return row_member(name);
  }

  // After the opening quote of any string: to after its closing quote.
  // `plain` tells whether the text needed no decoding (then `out` views
  // it). Escapes are followed except \u of a surrogate; text with high bytes
  // must be strict UTF-8 (escapes are ASCII, so checking the raw text is
  // checking the decoded one).
  bool string(bool& plain, std::string_view& out) {
    const char* s = p_;
    bool high = false;
    plain = true;
    while (true) {
      p_ = plain_run(p_, high);
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') {
        out = std::string_view(s, static_cast<std::size_t>(p_ - s));
        ++p_;
        return !high || is_utf8(out);
      }
      if (c != '\\' || end_ - p_ < 2) return false;
      plain = false;
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            const unsigned char h = static_cast<unsigned char>(p_[k]);
            const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v << 4 | static_cast<std::uint32_t>(d);
          }
          if (v >= 0xD800 && v <= 0xDFFF) return false;
          p_ += 4;
          break;
        }
        default: return false;
      }
    }
  }


  bool number() {
    const char* s = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const auto digits = [this] {
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != d;
    };
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    return static_cast<std::size_t>(p_ - s) <= kMaxNumberText;
  }

  // An object key and its colon, the opening quote next.
  bool key(bool& plain, std::string_view& text) { return take('"') && string(plain, text) && take(':'); }

  // Any value, checked as the generic value reads it; nothing is kept.
  bool free_value() {
    char open[kMaxFreeDepth];
    int depth = 0;
    bool plain;
    std::string_view text;
    while (true) {
      const int c = next();
      switch (c) {
        case '"': ++p_; if (!string(plain, text)) return false; break;
        case 't': if (!literal("true")) return false; break;
        case 'f': if (!literal("false")) return false; break;
        case 'n': if (!literal("null")) return false; break;
        case '[': case '{': {
          if (depth == kMaxFreeDepth) return false;
          ++p_;
          const int d = next();
          if (d == (c == '[' ? ']' : '}')) {
            ++p_;
            break;
          }
          open[depth++] = static_cast<char>(c);
          if (c == '{' && !key(plain, text)) return false;
          continue;
        }
        default:
          if (c != '-' && (c < '0' || c > '9')) return false;
          if (!number()) return false;
      }
      // After a value: close what ends here, or go on to the next element.
      while (true) {
        if (depth == 0) return true;
        const int d = next();
        const char o = open[depth - 1];
        if (d == ',') {
          ++p_;
          if (o == '{' && !key(plain, text)) return false;
          break;
        }
        if (d != (o == '[' ? ']' : '}')) return false;
        ++p_;
        --depth;
      }
    }
  }

  // A free-form object member (`metadata`); with `keys_filled`, a key that
  // is blank fails.
  bool free_object(bool keys_filled) {
    if (!take('{')) return false;
    if (next() == '}') {
      ++p_;
      return true;
    }
    while (true) {
      bool plain;
      std::string_view text;
      if (!key(plain, text)) return false;
      if (keys_filled && (!plain || is_blank(text))) return false;
      if (!free_value()) return false;
      const int c = next();
      ++p_;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool tags() {
    if (!take('[')) return false;
    if (next() == ']') {
      ++p_;
      return true;
    }
    while (true) {
      bool plain;
      std::string_view text;
      if (!take('"') || !string(plain, text)) return false;
      const int c = next();
      ++p_;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // An augmentation object, judged: a transform that is not blank, a
  // digest of 64 hexadecimal digits if any, metadata keys not blank.
  bool augmentation(RowShape* shape) {
    if (!take('{')) return false;
    bool transform = false, digest = false, metadata = false;
    std::string_view text;
    bool plain;
    if (next() == '}') return false;
    while (true) {
      std::string_view name;
      if (!take('"') || !plain_name(name) || !take(':')) return false;
      if (name == "transform_id") {
        if (transform || !take('"') || !string(plain, text) || !plain || is_blank(text)) return false;
        transform = true;
        if (shape) shape->transform = span_of(text);
      } else if (name == "params_fingerprint") {
        if (digest) return false;
        digest = true;
        if (!null_next()) {
          if (!take('"') || !string(plain, text) || !plain || !is_hex_digest(text)) return false;
          if (shape) shape->digest = span_of(text);
        }
      } else if (name == "metadata") {
        if (metadata || !spanned(shape ? &shape->augmentation_metadata : nullptr, [&] { return free_object(true); }))
          return false;
        metadata = true;
      } else {
        return false;
      }
      const int c = next();
      ++p_;
      if (c == '}') return transform;
      if (c != ',') return false;
    }
  }

  // One row object, judged alone.
  bool row(RowIds& ids, RowShape* shape) {
    next();
    const char* from = p_;
    if (!take('{')) return false;
    if (next() == '}') return false;
    unsigned seen = 0;
    bool augmented = false, excluded = false, has_augmentation = false;
    IdRef unused;
    while (true) {
      if (!take('"')) return false;
      const Member m = member_name();
      if (m == Member::Unknown || !take(':')) return false;
      const unsigned bit = 1u << static_cast<int>(m);
      if (seen & bit) return false;
      seen |= bit;
      bool ok;
      switch (m) {
        case Member::ObservationId: ok = identifier(ids.observation); break;
        case Member::SampleId: ok = identifier(ids.sample); break;
        case Member::GroupId: ok = null_next() || identifier(ids.group); break;
        case Member::OriginId: ok = null_next() || identifier(ids.origin); break;
        case Member::SourceId:
        case Member::TargetId:
        case Member::RepetitionId:
          ok = null_next() || identifier(unused);
          if (ok && shape && unused.len != 0) {
            Span& at = m == Member::SourceId ? shape->source : m == Member::TargetId ? shape->target : shape->repetition;
            at = Span{unused.at, unused.len};
            unused = IdRef{};
          }
          break;
        case Member::Augmented: ok = boolean(augmented); break;
        case Member::Excluded: ok = boolean(excluded); break;
        case Member::Metadata: ok = spanned(shape ? &shape->metadata : nullptr, [&] { return free_object(false); }); break;
        case Member::Tags: ok = spanned(shape ? &shape->tags : nullptr, [&] { return tags(); }); break;
        case Member::Augmentation:
          ok = null_next() || (has_augmentation = true, augmentation(shape));
          break;
        default: ok = false;
      }
      if (!ok) return false;
      const int c = next();
      ++p_;
      if (c == '}') break;
      if (c != ',') return false;
    }
    if (ids.observation.len == 0 || ids.sample.len == 0) return false;
    if (shape) {
      shape->row = span_from(from);
      shape->augmented = augmented;
      shape->excluded = excluded;
      shape->augmentation = has_augmentation;
    }
    // The rules of a row alone.
    const bool has_origin = ids.origin.len != 0;
    if (augmented != has_origin || (has_augmentation && !augmented)) return false;
    return !has_origin || ids.origin.len != ids.observation.len ||
           !same_bytes(base_ + ids.origin.at, base_ + ids.observation.at, ids.origin.len);
  }

  Span span_from(const char* from) const {
    return Span{static_cast<std::uint32_t>(from - base_), static_cast<std::uint32_t>(p_ - from)};
  }
  Span span_of(std::string_view text) const {
    return Span{static_cast<std::uint32_t>(text.data() - base_), static_cast<std::uint32_t>(text.size())};
  }
  // A free value read by `read`, its span noted in `at` (when shapes are
  // kept).
  template <class Read>
  bool spanned(Span* at, Read read) {
    next();
    const char* from = p_;
    if (!read()) return false;
    if (at) *at = span_from(from);
    return true;
  }

  const char* base_;
  const char* p_;
  const char* end_;
  std::vector<RowShape>* shapes_;
};

// What a row's canonical text may hold beyond the bytes of its own text:
// member names, braces, and null for absent identifiers. Everything else it
// holds is copied from disjoint stretches of the row's text.
constexpr std::size_t kRowRoom = 512;

using relation_internal::put_literal;

// Writes a row's canonical text (the members in the order and form
// relation_internal::write_row_head and the copies give them: nulls
// written, empty tags and absent augmentation left out) from the text, at
// `q`, which has room for the row's text and kRowRoom bytes more. Returns
// the end of what it wrote, or nullptr for a row the copy cannot take, which
// the caller then has the exact reader read and write.
char* write_canonical_row(const char* base, const RowSpans& ids, const RowShape& shape, char* q) {
  // An identifier (or the augmentation's plain texts) with its quotes, as
  // it stands in the text (the pass read it as a run needing no decoding,
  // right after its opening quote), or null.
  const auto quoted = [base](char* q, std::uint32_t at, std::uint32_t len) {
    if (len == 0) return put_literal(q, "null");
    std::memcpy(q, base + at - 1, len + 2);
    return q + len + 2;
  };
  // A free value copied; with `member`, an empty container is left out with
  // its name.
  const auto copy = [base](char*& q, const Span& span, char* member) {
    relation_internal::BasicCanonicalCopy<relation_internal::WriteAt> value(base + span.at,
                                                                           relation_internal::WriteAt{q});
    if (!value.value()) return false;
    char* const end = value.sink().q;
    q = member && end - q == 2 ? member : end;
    return true;
  };
  q = quoted(put_literal(q, "{\"observation_id\":"), ids.observation.at, ids.observation.len);
  q = quoted(put_literal(q, ",\"sample_id\":"), ids.sample.at, ids.sample.len);
  q = quoted(put_literal(q, ",\"source_id\":"), shape.source.at, shape.source.len);
  q = quoted(put_literal(q, ",\"target_id\":"), shape.target.at, shape.target.len);
  q = quoted(put_literal(q, ",\"group_id\":"), ids.group.at, ids.group.len);
  q = quoted(put_literal(q, ",\"origin_id\":"), ids.origin.at, ids.origin.len);
  q = quoted(put_literal(q, ",\"repetition_id\":"), shape.repetition.at, shape.repetition.len);
  q = shape.augmented ? put_literal(q, ",\"augmented\":true") : put_literal(q, ",\"augmented\":false");
  q = shape.excluded ? put_literal(q, ",\"excluded\":true") : put_literal(q, ",\"excluded\":false");
  q = put_literal(q, ",\"metadata\":");
  if (shape.metadata.len == 0) {
    q = put_literal(q, "{}");
  } else if (!copy(q, shape.metadata, nullptr)) {
    return nullptr;
  }
  if (shape.tags.len != 0) {
    char* const member = q;
    q = put_literal(q, ",\"tags\":");
    if (!copy(q, shape.tags, member)) return nullptr;
  }
  if (shape.augmentation) {
    q = quoted(put_literal(q, ",\"augmentation\":{\"transform_id\":"), shape.transform.at, shape.transform.len);
    if (shape.digest.len != 0)
      q = quoted(put_literal(q, ",\"params_fingerprint\":"), shape.digest.at, shape.digest.len);
    if (shape.augmentation_metadata.len != 0) {
      char* const member = q;
      q = put_literal(q, ",\"metadata\":");
      if (!copy(q, shape.augmentation_metadata, member)) return nullptr;
    }
    *q++ = '}';
  }
  *q++ = '}';
  return q;
}

// One half of the rows: their identifiers and, when a fingerprint is
// wanted, their shapes.
struct Half {
  std::vector<RowSpans> ids;
  std::vector<RowShape> shapes;
};

// What a reading keeps of the rows besides its verdict.
enum class Keep { Nothing, Identifiers, Shapes };

// Reads and judges the table on one or two threads, keeping the rows'
// identifiers, and their shapes for a fingerprint, as `keep` says. The
// halves read are left in `halves` (the second empty when the table was
// read on one thread).
bool read_and_judge(std::string_view text, std::size_t two_threads_from, Keep keep, Half (&halves)[2]) {
  if (text.size() >= (std::size_t{1} << 32)) return false;
  const bool fingerprinting = keep == Keep::Shapes;
  Half& first_half = halves[0];
  Half& second_half = halves[1];
  Scanner first(text, 0, fingerprinting ? &first_half.shapes : nullptr);
  if (!first.head()) return false;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::size_t split = text.size() >= two_threads_from ? guess_second_half(text) : kNone;
  const bool halves_apart = split < text.size();
  // Room for the first rows; their length then tells how many follow.
  const std::size_t half_rows = 64;
  const auto reserve = [keep](Half& half, std::size_t rows) {
    if (keep != Keep::Nothing) half.ids.reserve(rows);
    if (keep == Keep::Shapes) half.shapes.reserve(rows);
  };
  const char* base = text.data();
  std::optional<HalfRules> second_rules;
  threads::SecondThread second(halves_apart, [&] {
    second_rules.emplace(base, half_rows);
    reserve(second_half, half_rows);
    Scanner s(text, split, fingerprinting ? &second_half.shapes : nullptr);
    const bool read = s.rows(*second_rules, keep != Keep::Nothing ? &second_half.ids : nullptr, kNone) ==
                      Scanner::Rows::End;
    if (read) second_rules->settle();
    return read;
  });
  HalfRules first_rules(base, half_rows);
  reserve(first_half, half_rows);
  std::vector<RowSpans>* first_ids = keep != Keep::Nothing ? &first_half.ids : nullptr;
  Scanner::Rows read = first.rows(first_rules, first_ids, halves_apart ? split : kNone);
  // The guess was no row start: this thread reads on to the end alone.
  if (read == Scanner::Rows::Passed) read = first.rows(first_rules, first_ids, kNone);
  if (read == Scanner::Rows::Fault) return false;
  first_rules.settle();
  if (read == Scanner::Rows::End) {
    // Wait for the second thread before its half is dropped.
    if (second.started()) second.get();
    second_half = Half{};
    return first_rules.pending.empty();
  }
  if (!second.get()) return false;
  // Both halves hold alone; what is left is between them: no observation id
  // in both, no sample with different groups in the two, and every origin
  // that its own half did not resolve resolved by the other. The first
  // check runs on the second core.
  const HalfRules& one = first_rules;
  const HalfRules& two = *second_rules;
  threads::SecondThread disjoint(true, [&] {
    return two.observations.all_of([&](const IdRef& id, NoValue) { return !one.observations.contains(id); });
  });
  const bool groups_agree = two.groups.all_of([&](const IdRef& sample, const GroupAt& group) {
    const GroupAt* other = one.groups.find(sample);
    return other == nullptr || one.same_group(*other, IdRef{group.at, group.len, 0});
  });
  const auto resolved = [](const HalfRules& rules, const HalfRules& other) {
    return std::all_of(rules.pending.begin(), rules.pending.end(),
                       [&](const IdRef& origin) { return other.observations.contains(origin); });
  };
  const bool origins_resolved = groups_agree && resolved(one, two) && resolved(two, one);
  return disjoint.get() && origins_resolved;
}

}  // namespace

bool relation_table_surely_valid(std::string_view text, std::size_t two_threads_from) {
  Half halves[2];
  return read_and_judge(text, two_threads_from, Keep::Nothing, halves);
}

bool relation_table_surely_valid(std::string_view text) {
  return relation_table_surely_valid(text, threads::second_thread_from(threads::Job::TableScan));
}

namespace {

// The rows the first pass kept, as the fold checks read them: each row's
// identifiers are made views only when looked at, so the check holds 32
// bytes per row (positions into the text) rather than a second list of
// views, 64 bytes a row, beside them.
class PassRows final : public FoldCheckRows {
 public:
  PassRows(std::string_view text, const Half (&halves)[2]) : base_(text.data()), halves_(halves) {}
  std::size_t size() const override { return halves_[0].ids.size() + halves_[1].ids.size(); }
  RelationRowIds at(std::size_t row) const override {
    const std::size_t first = halves_[0].ids.size();
    const RowSpans& r = row < first ? halves_[0].ids[row] : halves_[1].ids[row - first];
    return RelationRowIds{view(r.observation), view(r.sample), view(r.group), view(r.origin)};
  }

 private:
  std::string_view view(const Span& id) const { return std::string_view(base_ + id.at, id.len); }

  const char* base_;
  const Half (&halves_)[2];
};

}  // namespace

Status fold_set_against_table(std::string_view fold_set_json, std::string_view text) {
  // The pass runs first, though the fold set's verdict comes first: it
  // answers nothing but "surely valid", so running it earlier changes no
  // verdict or message, and its identifier tables are gone before the fold
  // set is read. Only the rows' positions it keeps are held beside the fold
  // set, rather than both halves' tables on top of it.
  Half halves[2];
  const bool valid =
      read_and_judge(text, threads::second_thread_from(threads::Job::TableScan), Keep::Identifiers, halves);
  if (!valid) halves[0] = Half{}, halves[1] = Half{};
  NVD_ASSIGN(const ValidFoldSet fold_set, read_valid_fold_set(fold_set_json));
  if (valid) return check_fold_set_against_rows(fold_set, PassRows(text, halves));
  // Any other table is judged by the exact reader as it reads, keeping only
  // the rows' identifiers.
  StringArena ids;
  NVD_ASSIGN(std::vector<RelationRowIds> rows, read_relation_row_ids(text, ids));
  return check_fold_set_against_rows(fold_set, rows);
}

std::optional<std::string> relation_table_fingerprint_if_valid(std::string_view text, std::size_t two_threads_from) {
  Half halves[2];
  if (!read_and_judge(text, two_threads_from, Keep::Shapes, halves)) return std::nullopt;
  // Rows in the order of their observation ids, unique in a valid table.
  const std::size_t first_rows = halves[0].ids.size();
  const std::size_t rows = first_rows + halves[1].ids.size();
  const auto at = [&](std::size_t k) -> std::pair<const Half&, std::size_t> {
    return k < first_rows ? std::pair<const Half&, std::size_t>{halves[0], k}
                          : std::pair<const Half&, std::size_t>{halves[1], k - first_rows};
  };
  const std::vector<std::size_t> order = order_by_text(rows, [&](std::size_t k) {
    const auto [half, j] = at(k);
    const Span& id = half.ids[j].observation;
    return std::string_view(text.data() + id.at, id.len);
  });
  // The canonical text is written in that order on one thread and
  // digested on the other, piece by piece.
  const char* base = text.data();
  return digest_of_written_text(halves[1].ids.size() != 0, [&](json::Writer& w, const std::function<void()>& spill) {
    relation_internal::PieceCursor cursor(w.buffer(), spill);
    cursor.at(put_literal(cursor.room(16), "{\"rows\":["));
    for (std::size_t k = 0; k < order.size(); ++k) {
      const auto [half, j] = at(order[k]);
      const RowShape& shape = half.shapes[j];
      char* q = cursor.room(shape.row.len + kRowRoom + 1);
      if (k) *q++ = ',';
      if (char* end = write_canonical_row(base, half.ids[j], shape, q)) {
        cursor.at(end);
        continue;
      }
      // The copy could not take this row: the exact reader reads and
      // writes it (the first pass read it, so the exact reader does too).
      cursor.appending(q);
      const Result<SampleRelation> row = json::read_document<SampleRelation>(text.substr(shape.row.at, shape.row.len));
      if (row.ok()) w.buffer().append(json::write_document(row.value()));
      cursor.appended();
    }
    cursor.at(put_literal(cursor.room(2), "]}"));
    cursor.finish();
  });
}

std::optional<std::string> relation_table_fingerprint_if_valid(std::string_view text) {
  return relation_table_fingerprint_if_valid(text, threads::second_thread_from(threads::Job::TableScan));
}

}  // namespace nomvik_data
