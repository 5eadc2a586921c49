#include "nomvik_data/arrow_relations.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nomvik_data/api.hpp"
#include "nomvik_data/fingerprint.hpp"
#include "nomvik_data/ids.hpp"
#include "nomvik_data/json.hpp"
#include "nomvik_data/relation.hpp"
#include "nomvik_data/relation_digest.hpp"
#include "nomvik_data/second_thread.hpp"
#include "nomvik_data/relation_json.hpp"
#include "nomvik_data/sha256.hpp"
#include "nomvik_data/string_set.hpp"
#include "nomvik_data/text.hpp"
#include "nomvik_data/relation_checks.hpp"
#include "nomvik_data/parse_and_validate.hpp"
#include "canonical_row.hpp"
#include "relation_internal.hpp"

namespace nomvik_data::arrow {

namespace {

// ---------------------------------------------------------------------------
// Errors

// A fault of the table's shape or of a producer's arrays: no position.
DataError table_error(std::string message) { return DataError::serialization(JsonError{std::move(message)}); }

DataError malformed(std::string_view column, std::string_view what) {
  return table_error("malformed Arrow array in column `" + std::string(column) + "`: " + std::string(what));
}

// A value's fault, placed at its row and column.
DataError value_error(std::string message, std::uint64_t row, std::string_view column) {
  JsonError e{std::move(message)};
  e.row = row;
  e.column_name = std::string(column);
  return DataError::serialization(std::move(e));
}

constexpr std::string_view kNullNotString = "invalid type: null, expected a string";
constexpr std::string_view kNotUtf8 = "invalid UTF-8 in a string value";

// ---------------------------------------------------------------------------
// Checked access to a producer's arrays. Buffer sizes are not part of the
// ABI: a buffer is taken to hold what the array's offset and length imply,
// and every size that can be known (child lengths, dictionary lengths, the
// sizes of view data buffers) is checked before a value is read.

bool bit(const std::uint8_t* bits, std::int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

// Whether every bit of [lo, hi) is set: whole bytes at once, the two ends
// bit by bit.
bool all_set(const std::uint8_t* bits, std::int64_t lo, std::int64_t hi) {
  while (lo < hi && (lo & 7) != 0)
    if (!bit(bits, lo++)) return false;
  for (; hi - lo >= 8; lo += 8)
    if (bits[lo >> 3] != 0xFF) return false;
  while (lo < hi)
    if (!bit(bits, lo++)) return false;
  return true;
}

// Whole-buffer byte checks of the first pass, sixteen bytes at a time.

constexpr bool identifier_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

#if defined(__SSE2__)
using relation_internal::bytes_within;
#endif

// Whether every byte of [p, p + n) may appear in an identifier.
bool identifier_bytes(const char* p, std::size_t n) {
#if defined(__SSE2__)
  for (; n >= 16; p += 16, n -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Setting bit 5 folds upper-case letters onto lower-case ones and moves
    // nothing else into a-z.
    const __m128i letter = bytes_within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i ok = _mm_or_si128(_mm_or_si128(letter, bytes_within(v, '0', '9')),
                                    _mm_or_si128(bytes_within(v, '-', '.'), _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))));
    if (_mm_movemask_epi8(ok) != 0xFFFF) return false;
  }
#endif
  for (; n > 0; ++p, --n)
    if (!identifier_byte(static_cast<unsigned char>(*p))) return false;
  return true;
}

// Whether every byte of [p, p + n) is printable ASCII (0x20 to 0x7E), eight
// bytes at a time: a byte below 0x20 borrows into its high bit, one of 0x7F
// or above carries into it or has it set.
bool printable_bytes(const char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const auto printable = [&](const char* q) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    return ((((w - ones * 0x20) & ~w) | (w + ones) | w) & highs) == 0;
  };
  if (n >= 8) {
    for (; n > 8; p += 8, n -= 8)
      if (!printable(p)) return false;
    // The last eight bytes, overlapping those already judged.
    return printable(p + n - 8);
  }
  for (; n > 0; ++p, --n)
    if (*p < 0x20 || *p > 0x7E) return false;
  return true;
}

// Whether every byte of [p, p + n) is ASCII.
bool ascii_bytes(const char* p, std::size_t n) {
  std::uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    high |= w;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

// Whether two texts of one length n, Word's size <= n <= twice it, are
// equal: one word from each end, the two overlapping when n is shorter.
template <class Word>
[[gnu::always_inline]] inline bool same_ends(const char* a, const char* b, std::size_t n) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether two texts are equal; identifiers are short, and a library call
// per comparison would cost more than the comparison.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 4) {
    for (std::size_t k = 0; k < n; ++k)
      if (a[k] != b[k]) return false;
    return true;
  }
  // Most identifiers ("s1042", "o20871") are four to seven bytes long.
  if (n < 8) return same_ends<std::uint32_t>(a.data(), b.data(), n);
  if (n > 16) return a == b;
  return same_ends<std::uint64_t>(a.data(), b.data(), n);
}

// What a value of a string column must be for the row-by-row reading to
// accept it at once.
enum class Want : std::uint8_t { Identifier, Text };

bool value_surely(std::string_view v, Want want) {
  if (want == Want::Text) return is_utf8(v);
  return !v.empty() && v.size() <= 128 && identifier_bytes(v.data(), v.size());
}

// An array's own fields and the logical range [first, first + n) that will
// be read from it (physical index = offset + logical index).
Status check_array(const ArrowArray& a, std::int64_t first, std::int64_t n, std::int64_t buffers,
                   bool at_least, std::string_view column) {
  if (a.release == nullptr) return malformed(column, "the array was already released");
  if (a.length < 0 || a.offset < 0) return malformed(column, "negative length or offset");
  if (a.offset > std::numeric_limits<std::int64_t>::max() - a.length)
    return malformed(column, "offset plus length overflows");
  if (first < 0 || n < 0 || first > a.length || n > a.length - first)
    return malformed(column, "the array is shorter than the rows that refer to it");
  if (at_least ? a.n_buffers < buffers : a.n_buffers != buffers)
    return malformed(column, "wrong number of buffers (" + std::to_string(a.n_buffers) + ")");
  if (a.n_buffers > 0 && a.buffers == nullptr) return malformed(column, "missing buffer list");
  if (a.n_children < 0 || (a.n_children > 0 && a.children == nullptr))
    return malformed(column, "missing children");
  if (buffers > 0 && a.buffers[0] == nullptr && a.null_count > 0)
    return malformed(column, "null count without a validity bitmap");
  return ok_status();
}

// An array of the null type: no buffer is read, whatever the producer gives.
Status check_null_array(const ArrowArray& a, std::int64_t first, std::int64_t n, std::string_view column) {
  return check_array(a, first, n, 0, true, column);
}

// Which string layout a column uses.
enum class StringKind : std::uint8_t { Null, Offsets32, Offsets64, View, Dictionary };

bool is_index_format(std::string_view f) {
  return f == "c" || f == "C" || f == "s" || f == "S" || f == "i" || f == "I" || f == "l" || f == "L";
}

// Reads the type of a schema that must hold strings; nullopt when it does
// not.
std::optional<StringKind> string_kind(const ArrowSchema& s) {
  if (s.format == nullptr) return std::nullopt;
  const std::string_view f = s.format;
  if (s.dictionary != nullptr) {
    if (!is_index_format(f)) return std::nullopt;
    const std::optional<StringKind> values = string_kind(*s.dictionary);
    if (!values || *values == StringKind::Dictionary) return std::nullopt;
    return StringKind::Dictionary;
  }
  if (f == "n") return StringKind::Null;
  if (f == "u") return StringKind::Offsets32;
  if (f == "U") return StringKind::Offsets64;
  if (f == "vu") return StringKind::View;
  return std::nullopt;
}

// The rows of a child that will be read: those under a valid slot of its
// parent. Under a null parent a child may hold anything (an index into an
// empty dictionary, a view into nowhere), and nothing there is read.
struct ParentMask {
  const std::uint8_t* validity = nullptr;  // null: every row
  std::int64_t at = 0;                     // the parent's bit of the child's first bound row
  bool read(std::int64_t j) const { return validity == nullptr || bit(validity, at + j); }
};

// A string column bound to one array, checked so that any logical index in
// the bound range that will be read reads within its buffers.
class StringColumn {
 public:
  Status bind(const ArrowSchema& s, const ArrowArray& a, std::int64_t first, std::int64_t n,
              std::string_view column, ParentMask mask = {}) {
    kind_ = *string_kind(s);
    first_ = first;
    if (kind_ == StringKind::Null) {
      // No buffers to read; the length still has to cover the rows.
      return check_null_array(a, first, n, column);
    }
    offset_ = a.offset;
    switch (kind_) {
      case StringKind::Offsets32:
      case StringKind::Offsets64: return bind_offsets(a, first, n, column);
      case StringKind::View: return bind_views(a, first, n, column, mask);
      case StringKind::Dictionary: return bind_dictionary(s, a, first, n, column, mask);
      case StringKind::Null: break;
    }
    return ok_status();
  }

  // Whether every value at the logical indices [k0, k1) of the bound range
  // is surely read at once as `want` asks (and, when `required`, none is
  // null), judged over whole buffers. False means only "not known": the
  // row-by-row reading then decides.
  bool surely(std::int64_t k0, std::int64_t k1, bool required, Want want) const {
    if (k0 >= k1) return true;
    const std::int64_t lo = offset_ + k0, hi = offset_ + k1;
    const bool dense = validity_ == nullptr || all_set(validity_, lo, hi);
    if (required && !dense) return false;
    switch (kind_) {
      case StringKind::Null: return !required;
      case StringKind::Offsets32: return offsets_surely(off32_, lo, hi, dense, want);
      case StringKind::Offsets64: return offsets_surely(off64_, lo, hi, dense, want);
      case StringKind::View:
        for (std::int64_t i = lo; i < hi; ++i)
          if ((dense || bit(validity_, i)) && !value_surely(view_at(i), want)) return false;
        return true;
      case StringKind::Dictionary:
        // The whole dictionary is judged, once per batch: by the range that
        // starts the bound rows.
        return k0 != first_ || dictionary_->surely(0, dictionary_length_, required, want);
    }
    return false;
  }

  // The value at a logical index of the bound range; nullopt for a null.
  // The usual layout (32-bit offsets) is read here, inline in the per-row
  // loops; the others through a call.
  [[gnu::always_inline]] std::optional<std::string_view> at(std::int64_t k) const {
    if (kind_ != StringKind::Offsets32) return at_other(k);
    const std::int64_t i = offset_ + k;
    if (validity_ && !bit(validity_, i)) return std::nullopt;
    return std::string_view(data_ + off32_[i], static_cast<std::size_t>(off32_[i + 1] - off32_[i]));
  }

 private:
  [[gnu::noinline]] std::optional<std::string_view> at_other(std::int64_t k) const {
    if (kind_ == StringKind::Null) return std::nullopt;
    const std::int64_t i = offset_ + k;
    if (validity_ && !bit(validity_, i)) return std::nullopt;
    switch (kind_) {
      case StringKind::Offsets32:
        return std::string_view(data_ + off32_[i], static_cast<std::size_t>(off32_[i + 1] - off32_[i]));
      case StringKind::Offsets64:
        return std::string_view(data_ + off64_[i], static_cast<std::size_t>(off64_[i + 1] - off64_[i]));
      case StringKind::View: return view_at(i);
      case StringKind::Dictionary: return dictionary_->at(index_at(i));
      case StringKind::Null: break;
    }
    return std::nullopt;
  }

  Status bind_offsets(const ArrowArray& a, std::int64_t first, std::int64_t n, std::string_view column) {
    NVD_TRY(check_array(a, first, n, 3, false, column));
    validity_ = static_cast<const std::uint8_t*>(a.buffers[0]);
    data_ = static_cast<const char*>(a.buffers[2]);
    if (n == 0) return ok_status();
    const std::int64_t lo = a.offset + first, hi = lo + n;
    if (a.buffers[1] == nullptr) return malformed(column, "missing offsets buffer");
    std::int64_t last = 0;
    // Offsets that start at zero or above and never decrease are none of
    // them negative. Judged without a branch a slot: every call walks every
    // string column's offsets once.
    auto walk = [&](auto* offsets) -> Status {
      bool bad = offsets[lo] < 0;
      std::int64_t i = lo;
#if defined(__SSE2__)
      // Four 32-bit slots a step, each against the one after it: the walk
      // runs on one thread, before the rows are shared out between two.
      if constexpr (sizeof(*offsets) == 4) {
        __m128i down = _mm_setzero_si128();
        for (; i + 4 <= hi; i += 4) {
          const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + i));
          const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + i + 1));
          down = _mm_or_si128(down, _mm_cmpgt_epi32(here, next));
        }
        bad |= _mm_movemask_epi8(down) != 0;
      }
#endif
      for (; i < hi; ++i) bad |= offsets[i + 1] < offsets[i];
      if (bad) return malformed(column, "string offsets are negative or decreasing");
      last = offsets[hi];
      return ok_status();
    };
    if (kind_ == StringKind::Offsets32) {
      off32_ = static_cast<const std::int32_t*>(a.buffers[1]);
      NVD_TRY(walk(off32_));
    } else {
      off64_ = static_cast<const std::int64_t*>(a.buffers[1]);
      NVD_TRY(walk(off64_));
    }
    if (last > 0 && data_ == nullptr) return malformed(column, "missing string data buffer");
    if (data_ == nullptr) data_ = "";
    return ok_status();
  }

  // Each view is 16 bytes: length, then either the text itself (up to 12
  // bytes) or a 4-byte prefix, a data buffer index and an offset into it.
  // The last buffer holds the sizes of the data buffers, so every view can
  // be checked against the buffer it points into.
  Status bind_views(const ArrowArray& a, std::int64_t first, std::int64_t n, std::string_view column,
                    ParentMask mask) {
    NVD_TRY(check_array(a, first, n, 3, true, column));
    validity_ = static_cast<const std::uint8_t*>(a.buffers[0]);
    views_ = static_cast<const std::uint8_t*>(a.buffers[1]);
    const std::int64_t variadic = a.n_buffers - 3;
    const auto* sizes = static_cast<const std::int64_t*>(a.buffers[a.n_buffers - 1]);
    if (variadic > 0 && sizes == nullptr) return malformed(column, "missing view buffer sizes");
    data_buffers_.assign(a.buffers + 2, a.buffers + 2 + variadic);
    if (n == 0) return ok_status();
    if (views_ == nullptr) return malformed(column, "missing views buffer");
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int64_t i = a.offset + first + j;
      if ((validity_ && !bit(validity_, i)) || !mask.read(j)) continue;
      const std::uint8_t* v = views_ + 16 * i;
      std::int32_t len, index, at;
      std::memcpy(&len, v, 4);
      if (len < 0) return malformed(column, "negative string view length");
      if (len <= 12) continue;
      std::memcpy(&index, v + 8, 4);
      std::memcpy(&at, v + 12, 4);
      if (index < 0 || index >= variadic || data_buffers_[index] == nullptr)
        return malformed(column, "string view refers to a missing data buffer");
      if (at < 0 || static_cast<std::int64_t>(at) + len > sizes[index])
        return malformed(column, "string view reaches past its data buffer");
    }
    return ok_status();
  }

  // Over the values [lo, hi) of an offsets layout, physical indices: their
  // lengths, then all their bytes in one sweep (the bytes of a null slot
  // included, which at worst sends the rows to the exact reading).
  template <class Offset>
  bool offsets_surely(const Offset* off, std::int64_t lo, std::int64_t hi, bool dense, Want want) const {
    const char* bytes = data_ + off[lo];
    const auto size = static_cast<std::size_t>(off[hi] - off[lo]);
    if (want == Want::Text) {
      if (ascii_bytes(bytes, size)) return true;
      for (std::int64_t i = lo; i < hi; ++i)
        if ((dense || bit(validity_, i)) && !is_utf8(std::string_view(data_ + off[i], off[i + 1] - off[i])))
          return false;
      return true;
    }
    if (dense) {
      // Lengths 1 to 128: one unsigned comparison each, no branch.
      bool bad = false;
      for (std::int64_t i = lo; i < hi; ++i) bad |= static_cast<std::uint64_t>(off[i + 1] - off[i] - 1) >= 128;
      if (bad) return false;
    } else {
      for (std::int64_t i = lo; i < hi; ++i)
        if (bit(validity_, i) && static_cast<std::uint64_t>(off[i + 1] - off[i] - 1) >= 128) return false;
    }
    return identifier_bytes(bytes, size);
  }

  std::string_view view_at(std::int64_t i) const {
    const std::uint8_t* v = views_ + 16 * i;
    std::int32_t len;
    std::memcpy(&len, v, 4);
    if (len <= 12) return std::string_view(reinterpret_cast<const char*>(v + 4), static_cast<std::size_t>(len));
    std::int32_t index, at;
    std::memcpy(&index, v + 8, 4);
    std::memcpy(&at, v + 12, 4);
    return std::string_view(static_cast<const char*>(data_buffers_[index]) + at, static_cast<std::size_t>(len));
  }

  Status bind_dictionary(const ArrowSchema& s, const ArrowArray& a, std::int64_t first, std::int64_t n,
                         std::string_view column, ParentMask mask) {
    NVD_TRY(check_array(a, first, n, 2, false, column));
    if (a.dictionary == nullptr) return malformed(column, "dictionary-encoded array without its dictionary");
    validity_ = static_cast<const std::uint8_t*>(a.buffers[0]);
    indices_ = a.buffers[1];
    const char f = s.format[0];
    index_signed_ = f == 'c' || f == 's' || f == 'i' || f == 'l';
    index_bytes_ = (f == 'c' || f == 'C') ? 1 : (f == 's' || f == 'S') ? 2 : (f == 'i' || f == 'I') ? 4 : 8;
    const ArrowArray& d = *a.dictionary;
    if (d.release == nullptr || d.length < 0) return malformed(column, "malformed dictionary");
    dictionary_ = std::make_shared<StringColumn>();
    dictionary_length_ = d.length;
    NVD_TRY(dictionary_->bind(*s.dictionary, d, 0, d.length, column));
    if (n == 0) return ok_status();
    if (indices_ == nullptr) return malformed(column, "missing dictionary indices");
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int64_t i = a.offset + first + j;
      if ((validity_ && !bit(validity_, i)) || !mask.read(j)) continue;
      const std::int64_t k = index_at(i);
      if (k < 0 || k >= d.length) return malformed(column, "dictionary index out of range");
    }
    return ok_status();
  }

  std::int64_t index_at(std::int64_t i) const {
    const auto* p = static_cast<const std::uint8_t*>(indices_) + i * index_bytes_;
    switch (index_bytes_) {
      case 1: return index_signed_ ? std::int64_t{static_cast<std::int8_t>(*p)} : std::int64_t{*p};
      case 2: {
        std::uint16_t u;
        std::memcpy(&u, p, 2);
        return index_signed_ ? std::int64_t{static_cast<std::int16_t>(u)} : std::int64_t{u};
      }
      case 4: {
        std::uint32_t u;
        std::memcpy(&u, p, 4);
        return index_signed_ ? std::int64_t{static_cast<std::int32_t>(u)} : std::int64_t{u};
      }
      default: {
        std::uint64_t u;
        std::memcpy(&u, p, 8);
        // An unsigned index past the signed range is out of range anyway.
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1
                                                                                       : static_cast<std::int64_t>(u);
      }
    }
  }

  StringKind kind_ = StringKind::Null;
  std::int64_t first_ = 0;  // the first logical index bound
  std::int64_t offset_ = 0;
  const std::uint8_t* validity_ = nullptr;
  const std::int32_t* off32_ = nullptr;
  const std::int64_t* off64_ = nullptr;
  const char* data_ = nullptr;
  const std::uint8_t* views_ = nullptr;
  std::vector<const void*> data_buffers_;
  const void* indices_ = nullptr;
  int index_bytes_ = 0;
  bool index_signed_ = false;
  std::shared_ptr<StringColumn> dictionary_;
  std::int64_t dictionary_length_ = 0;
};

class BoolColumn {
 public:
  Status bind(const ArrowSchema& s, const ArrowArray& a, std::int64_t first, std::int64_t n,
              std::string_view column) {
    if (std::string_view(s.format) == "n") return check_null_array(a, first, n, column);
    NVD_TRY(check_array(a, first, n, 2, false, column));
    validity_ = static_cast<const std::uint8_t*>(a.buffers[0]);
    values_ = static_cast<const std::uint8_t*>(a.buffers[1]);
    if (n > 0 && values_ == nullptr) return malformed(column, "missing boolean values");
    offset_ = a.offset;
    return ok_status();
  }
  // Null and a missing column read as false.
  bool at(std::int64_t k) const {
    if (values_ == nullptr) return false;
    const std::int64_t i = offset_ + k;
    return (validity_ == nullptr || bit(validity_, i)) && bit(values_, i);
  }

 private:
  const std::uint8_t* validity_ = nullptr;
  const std::uint8_t* values_ = nullptr;
  std::int64_t offset_ = 0;
};

// A list (or large list) of strings.
class ListColumn {
 public:
  Status bind(const ArrowSchema& s, const ArrowArray& a, std::int64_t first, std::int64_t n,
              std::string_view column) {
    const std::string_view f = s.format;
    if (f == "n") return check_null_array(a, first, n, column);
    NVD_TRY(check_array(a, first, n, 2, false, column));
    if (a.n_children != 1 || a.children[0] == nullptr) return malformed(column, "a list needs exactly one child");
    validity_ = static_cast<const std::uint8_t*>(a.buffers[0]);
    offset_ = a.offset;
    present_ = true;
    std::int64_t lo_value = 0, hi_value = 0;
    if (n > 0) {
      if (a.buffers[1] == nullptr) return malformed(column, "missing list offsets");
      const std::int64_t lo = a.offset + first, hi = lo + n;
      std::int64_t previous = -1;
      auto walk = [&](auto* offsets) -> Status {
        for (std::int64_t i = lo; i <= hi; ++i) {
          const std::int64_t o = offsets[i];
          if (o < 0 || o < previous) return malformed(column, "list offsets are negative or decreasing");
          previous = o;
        }
        lo_value = offsets[lo];
        hi_value = offsets[hi];
        return ok_status();
      };
      if (f == "+l") {
        off32_ = static_cast<const std::int32_t*>(a.buffers[1]);
        NVD_TRY(walk(off32_));
      } else {
        off64_ = static_cast<const std::int64_t*>(a.buffers[1]);
        NVD_TRY(walk(off64_));
      }
    }
    return items_.bind(*s.children[0], *a.children[0], lo_value, hi_value - lo_value, column);
  }

  // The logical range of items of a row (empty for a null list).
  std::pair<std::int64_t, std::int64_t> range(std::int64_t k) const {
    if (!present_) return {0, 0};
    const std::int64_t i = offset_ + k;
    if (validity_ && !bit(validity_, i)) return {0, 0};
    if (off32_) return {off32_[i], off32_[i + 1]};
    if (off64_) return {off64_[i], off64_[i + 1]};
    return {0, 0};
  }
  const StringColumn& items() const { return items_; }

  // Whether the items of the rows [k0, k1) (logical indices) are surely
  // read at once: texts, none null. The items under a null list are judged
  // too, at worst sending the rows to the exact reading.
  bool surely(std::int64_t k0, std::int64_t k1) const {
    if (!present_ || k0 >= k1) return true;
    const std::int64_t lo = offset_ + k0, hi = offset_ + k1;
    const auto items = [&](auto* off) { return items_.surely(off[lo], off[hi], true, Want::Text); };
    return off32_ ? items(off32_) : off64_ ? items(off64_) : true;
  }

 private:
  bool present_ = false;
  const std::uint8_t* validity_ = nullptr;
  const std::int32_t* off32_ = nullptr;
  const std::int64_t* off64_ = nullptr;
  std::int64_t offset_ = 0;
  StringColumn items_;
};

// ---------------------------------------------------------------------------
// The columns of the table, judged on the schema before any row.

enum class Shape : std::uint8_t { String, Bool, Tags, Augmentation };

struct MemberColumn {
  const char* name;
  Shape shape;
  bool required;
};

// In the member order of SampleRelation: within a row, members are judged
// in this order.
constexpr MemberColumn kMembers[] = {
    {"observation_id", Shape::String, true}, {"sample_id", Shape::String, true},
    {"source_id", Shape::String, false},     {"target_id", Shape::String, false},
    {"group_id", Shape::String, false},      {"origin_id", Shape::String, false},
    {"repetition_id", Shape::String, false}, {"augmented", Shape::Bool, false},
    {"excluded", Shape::Bool, false},        {"metadata", Shape::String, false},
    {"tags", Shape::Tags, false},            {"augmentation", Shape::Augmentation, false},
};
constexpr std::size_t kMemberCount = std::size(kMembers);
constexpr std::size_t kIdentifiers = 7;  // the members before `augmented`
enum Member : std::size_t { kAugmented = 7, kExcluded = 8, kMetadata = 9, kTags = 10, kAugmentation = 11 };

constexpr const char* kAugmentationFields[] = {"transform_id", "params_fingerprint", "metadata"};
constexpr const char* kAugmentationColumns[] = {"augmentation.transform_id", "augmentation.params_fingerprint",
                                                "augmentation.metadata"};

constexpr std::string_view kStringTypes =
    "string (`u`), large string (`U`), string view (`vu`) or dictionary-encoded strings";

std::string format_of(const ArrowSchema& s) {
  std::string f = s.format ? s.format : "";
  if (s.dictionary) f += " with dictionary " + format_of(*s.dictionary);
  return f;
}

DataError wrong_type(std::string_view column, const ArrowSchema& s, std::string_view accepted) {
  return table_error("column `" + std::string(column) + "` has unsupported Arrow type `" + format_of(s) +
                     "`; expected " + std::string(accepted) + " (or the null type `n`)");
}

bool is_null_type(const ArrowSchema& s) { return s.dictionary == nullptr && std::string_view(s.format) == "n"; }

bool schema_ok(const ArrowSchema& s) {
  return s.format != nullptr && s.n_children >= 0 && (s.n_children == 0 || s.children != nullptr);
}

// Where each member is found among the batch's children (-1: absent), with
// the augmentation struct's fields.
struct Layout {
  std::array<std::int64_t, kMemberCount> child{};
  std::array<std::int64_t, 3> augmentation_child{-1, -1, -1};
};

Status check_string_schema(const ArrowSchema& s, std::string_view column) {
  if (!schema_ok(s) || !string_kind(s)) return wrong_type(column, s, kStringTypes);
  return ok_status();
}

Result<Layout> bind_layout(const ArrowSchema& schema) {
  if (!schema_ok(schema)) return table_error("malformed Arrow schema");
  if (std::string_view(schema.format) != "+s" || schema.dictionary != nullptr)
    return table_error("Arrow data is not a table of columns: its type is `" + format_of(schema) +
                       "`, expected a struct (`+s`) of columns");
  Layout layout;
  layout.child.fill(-1);
  for (std::int64_t c = 0; c < schema.n_children; ++c) {
    const ArrowSchema* s = schema.children[c];
    if (s == nullptr || s->name == nullptr) return table_error("malformed Arrow schema");
    for (std::size_t m = 0; m < kMemberCount; ++m)
      if (layout.child[m] < 0 && std::string_view(s->name) == kMembers[m].name) layout.child[m] = c;
  }
  for (std::size_t m = 0; m < kMemberCount; ++m) {
    const MemberColumn& member = kMembers[m];
    if (layout.child[m] < 0) {
      if (member.required) return table_error("missing field `" + std::string(member.name) + "`");
      continue;
    }
    const ArrowSchema& s = *schema.children[layout.child[m]];
    if (!schema_ok(s)) return table_error("malformed Arrow schema");
    if (is_null_type(s)) continue;
    switch (member.shape) {
      case Shape::String: NVD_TRY(check_string_schema(s, member.name)); break;
      case Shape::Bool:
        if (std::string_view(s.format) != "b" || s.dictionary) return wrong_type(member.name, s, "boolean (`b`)");
        break;
      case Shape::Tags: {
        const std::string_view f = s.format;
        const bool list = (f == "+l" || f == "+L") && s.dictionary == nullptr && s.n_children == 1;
        if (!list || !schema_ok(*s.children[0]) || !string_kind(*s.children[0]))
          return wrong_type(member.name, s, "list (`+l`) or large list (`+L`) of strings");
        break;
      }
      case Shape::Augmentation: {
        if (std::string_view(s.format) != "+s" || s.dictionary)
          return wrong_type(member.name, s,
                            "struct (`+s`) of `transform_id`, `params_fingerprint` and `metadata` strings");
        for (std::int64_t c = 0; c < s.n_children; ++c) {
          const ArrowSchema* f = s.children[c];
          if (f == nullptr || f->name == nullptr || !schema_ok(*f)) return table_error("malformed Arrow schema");
          for (std::size_t k = 0; k < 3; ++k) {
            if (layout.augmentation_child[k] >= 0 || std::string_view(f->name) != kAugmentationFields[k]) continue;
            layout.augmentation_child[k] = c;
            NVD_TRY(check_string_schema(*f, kAugmentationColumns[k]));
          }
        }
        break;
      }
    }
  }
  return layout;
}

// ---------------------------------------------------------------------------
// One record batch bound to the layout.

struct Batch {
  std::int64_t length = 0;
  std::int64_t first = 0;  // the batch's own offset: row r is logical index first + r of every column
  std::array<StringColumn, kIdentifiers> ids;
  bool id_present[kIdentifiers] = {};
  BoolColumn augmented, excluded;
  StringColumn metadata;
  bool metadata_present = false;
  ListColumn tags;
  // The augmentation struct: its validity, and its fields.
  bool augmentation_present = false;
  const std::uint8_t* augmentation_validity = nullptr;
  std::int64_t augmentation_offset = 0;
  std::array<StringColumn, 3> augmentation_fields;
  bool augmentation_field_present[3] = {};

  bool has_augmentation(std::int64_t r) const {
    if (!augmentation_present) return false;
    return augmentation_validity == nullptr || bit(augmentation_validity, augmentation_offset + first + r);
  }
};

Status bind_batch(const ArrowSchema& schema, const Layout& layout, const ArrowArray& a, Batch& b) {
  NVD_TRY(check_array(a, 0, a.length, 1, false, "(table)"));
  if (a.n_children != schema.n_children) return malformed("(table)", "child count differs from the schema");
  // A record batch's own validity is not consulted: its rows are rows.
  b.length = a.length;
  b.first = a.offset;
  auto child = [&](std::size_t m) -> const ArrowArray* { return a.children[layout.child[m]]; };
  for (std::size_t m = 0; m < kMemberCount; ++m) {
    if (layout.child[m] < 0) continue;
    const ArrowArray* c = child(m);
    if (c == nullptr) return malformed(kMembers[m].name, "missing child array");
    const ArrowSchema& s = *schema.children[layout.child[m]];
    const char* name = kMembers[m].name;
    if (m < kIdentifiers) {
      NVD_TRY(b.ids[m].bind(s, *c, b.first, b.length, name));
      b.id_present[m] = true;
    } else if (m == kAugmented) {
      NVD_TRY(b.augmented.bind(s, *c, b.first, b.length, name));
    } else if (m == kExcluded) {
      NVD_TRY(b.excluded.bind(s, *c, b.first, b.length, name));
    } else if (m == kMetadata) {
      NVD_TRY(b.metadata.bind(s, *c, b.first, b.length, name));
      b.metadata_present = true;
    } else if (m == kTags) {
      NVD_TRY(b.tags.bind(s, *c, b.first, b.length, name));
    } else if (is_null_type(s)) {
      NVD_TRY(check_null_array(*c, b.first, b.length, name));
    } else {
      NVD_TRY(check_array(*c, b.first, b.length, 1, false, name));
      if (c->n_children != s.n_children) return malformed(name, "child count differs from the schema");
      b.augmentation_present = true;
      b.augmentation_validity = static_cast<const std::uint8_t*>(c->buffers[0]);
      b.augmentation_offset = c->offset;
      for (std::size_t k = 0; k < 3; ++k) {
        const std::int64_t f = layout.augmentation_child[k];
        if (f < 0) continue;
        if (c->children[f] == nullptr) return malformed(kAugmentationColumns[k], "missing child array");
        NVD_TRY(b.augmentation_fields[k].bind(*s.children[f], *c->children[f], c->offset + b.first, b.length,
                                              kAugmentationColumns[k],
                                              ParentMask{b.augmentation_validity, c->offset + b.first}));
        b.augmentation_field_present[k] = true;
      }
    }
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// Reading one row by the JSON reader's rules.

// A row's values, borrowed from the batch (the metadata objects parsed).
struct RowValues {
  std::array<std::optional<std::string_view>, kIdentifiers> ids;
  bool augmented = false;
  bool excluded = false;
  json::Object metadata;
  std::pair<std::int64_t, std::int64_t> tags{0, 0};
  std::optional<AugmentationMetadata> augmentation;

  RelationRowFacts facts() const {
    RelationRowFacts f;
    f.observation_id = *ids[0];
    f.sample_id = *ids[1];
    f.group_id = ids[4];
    f.origin_id = ids[5];
    f.augmented = augmented;
    f.augmentation = augmentation ? &*augmentation : nullptr;
    return f;
  }
};

// Whether the text is an object the reader surely accepts, judged without
// building it: one level of members whose keys and values are short plain
// texts (printable ASCII, no escapes), plain decimal numbers, true, false or
// null, with at most single spaces between tokens. What a dataframe's
// metadata column usually holds; anything else goes to the reader.
bool is_plain_flat_object(std::string_view text, bool keys_filled = false) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto space = [&] {
    if (p < end && *p == ' ') ++p;
  };
  const auto plain_string = [&] {
    if (p == end || *p != '"') return false;
    for (++p; p < end; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  };
  const auto digits = [&](std::size_t most) {
    std::size_t n = 0;
    while (p < end && *p >= '0' && *p <= '9' && n <= most) ++p, ++n;
    return n >= 1 && n <= most;
  };
  const auto word = [&](std::string_view w) {
    if (static_cast<std::size_t>(end - p) < w.size() || std::string_view(p, w.size()) != w) return false;
    p += w.size();
    return true;
  };
  const auto plain_number = [&] {
    if (p < end && *p == '-') ++p;
    if (p < end && *p == '0') {
      ++p;
    } else if (!digits(15)) {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (!digits(15)) return false;
    }
    return p == end || *p == ',' || *p == '}' || *p == ' ';
  };
  const auto value = [&] {
    if (p == end) return false;
    switch (*p) {
      case '"': return plain_string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return plain_number();
    }
  };
  if (p == end || *p++ != '{') return false;
  space();
  if (p < end && *p == '}') return p + 1 == end;
  while (true) {
    const char* key = p;
    if (!plain_string()) return false;
    // A printable ASCII key is blank when it is all spaces.
    if (keys_filled && std::string_view(key + 1, static_cast<std::size_t>(p - key - 2)).find_first_not_of(' ') ==
                           std::string_view::npos)
      return false;
    space();
    if (p == end || *p++ != ':') return false;
    space();
    if (!value()) return false;
    space();
    if (p == end) return false;
    const char c = *p++;
    if (c == '}') return p == end;
    if (c != ',') return false;
    space();
  }
}

// A metadata object given as text, read as the reader reads that member of
// a table document: the same messages, and the same nesting limit, the
// object sitting `depth` containers deep in the document.
Status read_object_text(std::string_view text, int depth, json::Object& out, std::uint64_t row,
                        std::string_view column) {
  out.clear();
  if (text == "{}") return ok_status();
  if (!is_utf8(text)) return value_error(std::string(kNotUtf8), row, column);
  json::Reader r(text);
  r.nest_within(depth);
  if (!json::read(r, out) || !r.end_document()) {
    JsonError e = std::move(r).error();
    return value_error(std::move(e.message), row, column);
  }
  return ok_status();
}

// A metadata object given as text, checked as the reader reads that member
// of a table document: the same messages, and the same nesting limit, the
// object sitting `depth` containers deep in the document. Nothing is built
// when the object is plain enough to be judged at once.
Status check_object_text(std::string_view text, int depth, std::uint64_t row, std::string_view column) {
  if (is_plain_flat_object(text)) return ok_status();
  json::Object ignored;
  return read_object_text(text, depth, ignored, row, column);
}

Status read_text(const StringColumn& col, std::int64_t k, std::uint64_t row, std::string_view column,
                 std::optional<std::string_view>& out) {
  out = col.at(k);
  if (out && !is_utf8(*out)) return value_error(std::string(kNotUtf8), row, column);
  return ok_status();
}

// What read_row does with a row's `metadata`: read it into the row's values
// (to be written out), or only check it (the rules never look inside).
enum class Metadata : bool { Check, Read };

Status read_row(const Batch& b, std::int64_t r, std::uint64_t row, RowValues& v, Metadata metadata) {
  const std::int64_t k = b.first + r;
  for (std::size_t m = 0; m < kIdentifiers; ++m) {
    v.ids[m] = b.id_present[m] ? b.ids[m].at(k) : std::nullopt;
    if (!v.ids[m]) {
      if (kMembers[m].required) return value_error(std::string(kNullNotString), row, kMembers[m].name);
      continue;
    }
    const std::string_view reason = identifier_fault(*v.ids[m]);
    if (!reason.empty()) {
      if (!is_utf8(*v.ids[m])) return value_error(std::string(kNotUtf8), row, kMembers[m].name);
      std::string message;
      message.reserve(v.ids[m]->size() + reason.size() + 32);
      message.append("invalid identifier `").append(*v.ids[m]).append("`: ").append(reason);
      return value_error(std::move(message), row, kMembers[m].name);
    }
  }
  v.augmented = b.augmented.at(k);
  v.excluded = b.excluded.at(k);
  std::optional<std::string_view> text;
  v.metadata.clear();
  if (b.metadata_present && (text = b.metadata.at(k))) {
    if (metadata == Metadata::Read) NVD_TRY(read_object_text(*text, 3, v.metadata, row, "metadata"));
    else NVD_TRY(check_object_text(*text, 3, row, "metadata"));
  }
  v.tags = b.tags.range(k);
  for (std::int64_t t = v.tags.first; t < v.tags.second; ++t) {
    NVD_TRY(read_text(b.tags.items(), t, row, "tags", text));
    if (!text) return value_error(std::string(kNullNotString), row, "tags");
  }
  v.augmentation.reset();
  if (b.has_augmentation(r)) {
    if (!b.augmentation_field_present[0]) return value_error("missing field `transform_id`", row, "augmentation");
    AugmentationMetadata& a = v.augmentation.emplace();
    const std::int64_t f = b.augmentation_offset + k;
    NVD_TRY(read_text(b.augmentation_fields[0], f, row, kAugmentationColumns[0], text));
    if (!text) return value_error(std::string(kNullNotString), row, kAugmentationColumns[0]);
    a.transform_id.assign(*text);
    if (b.augmentation_field_present[1]) {
      NVD_TRY(read_text(b.augmentation_fields[1], f, row, kAugmentationColumns[1], text));
      if (text) a.params_fingerprint.emplace(*text);
    }
    if (b.augmentation_field_present[2] && (text = b.augmentation_fields[2].at(f)))
      NVD_TRY(read_object_text(*text, 4, a.metadata, row, kAugmentationColumns[2]));
  }
  return ok_status();
}

// Appends row r's text as the relation writer writes a SampleRelation, its
// canonical text, straight from the columns of a row that has passed the
// reading rules. Its metadata objects are copied when they are plain and
// already canonical but for white space; when one is not, the row's values
// as read_row reads them with Metadata::Read (`read`) give them, and
// without those this returns false with `w` as it was.
bool write_row(json::Writer& w, const Batch& b, std::int64_t r, const RowValues* read = nullptr) {
  std::string& out = w.buffer();
  const std::size_t start = out.size();
  const std::int64_t k = b.first + r;
  std::string_view ids[kIdentifiers];
  for (std::size_t m = 0; m < kIdentifiers; ++m)
    if (b.id_present[m]) ids[m] = b.ids[m].at(k).value_or(std::string_view());
  relation_internal::append_row_head(out, ids, b.augmented.at(k), b.excluded.at(k));
  const auto not_copied = [&] {
    out.resize(start);
    return false;
  };
  const std::optional<std::string_view> metadata = b.metadata_present ? b.metadata.at(k) : std::nullopt;
  if (read) {
    json::write(w, read->metadata);
  } else if (!metadata) {
    out.append("{}");
  } else if (!is_plain_flat_object(*metadata) || !relation_internal::CanonicalCopy(metadata->data(), out).value()) {
    return not_copied();
  }
  const auto [t0, t1] = b.tags.range(k);
  if (t1 > t0) {
    out.append(",\"tags\":[");
    for (std::int64_t t = t0; t < t1; ++t) {
      if (t != t0) out.push_back(',');
      w.string(*b.tags.items().at(t));
    }
    out.push_back(']');
  }
  if (b.has_augmentation(r)) {
    out.append(",\"augmentation\":");
    if (read) {
      json::write(w, *read->augmentation);
    } else {
      const std::int64_t f = b.augmentation_offset + k;
      out.append("{\"transform_id\":");
      w.string(*b.augmentation_fields[0].at(f));
      if (b.augmentation_field_present[1])
        if (const std::optional<std::string_view> digest = b.augmentation_fields[1].at(f)) {
          out.append(",\"params_fingerprint\":");
          w.string(*digest);
        }
      if (b.augmentation_field_present[2])
        if (const std::optional<std::string_view> text = b.augmentation_fields[2].at(f))
          if (!is_plain_flat_object(*text) || !relation_internal::append_copied_member(out, "metadata", text->data()))
            return not_copied();
      out.push_back('}');
    }
  }
  out.push_back('}');
  return true;
}

// What a row's canonical text holds beyond its texts' bytes, but for the
// members up to `"metadata":` (relation_internal::kRowHeadRoom) and three
// bytes a tag: the later members' names, braces and quotes.
constexpr std::size_t kRowTailRoom = 128;

// A text copied in quotes at `q` when it needs no escape (the json writer
// writes such a text so); nullptr when it needs one.
char* put_plain_string(char* q, std::string_view s) {
  bool high = false;
  if (plain_string_run(s.data(), s.data() + s.size(), high) != s.data() + s.size()) return nullptr;
  return relation_internal::put_quoted(q, s);
}

// A row's texts taken from the columns once, to write its canonical text at
// a cursor, and a bound on that text's length.
struct RowTexts {
  std::string_view ids[kIdentifiers];
  std::optional<std::string_view> metadata, transform, digest, augmentation_metadata;
  std::int64_t tags_first = 0, tags_last = 0;
  bool augmented = false, excluded = false, augmentation = false;
  std::size_t room = 0;

  RowTexts(const Batch& b, std::int64_t r) {
    const std::int64_t k = b.first + r;
    room = relation_internal::kRowHeadRoom + kRowTailRoom;
    for (std::size_t m = 0; m < kIdentifiers; ++m) {
      if (b.id_present[m]) ids[m] = b.ids[m].at(k).value_or(std::string_view());
      room += ids[m].size();
    }
    augmented = b.augmented.at(k);
    excluded = b.excluded.at(k);
    if (b.metadata_present && (metadata = b.metadata.at(k))) room += metadata->size();
    std::tie(tags_first, tags_last) = b.tags.range(k);
    for (std::int64_t t = tags_first; t < tags_last; ++t) room += b.tags.items().at(t)->size() + 3;
    augmentation = b.has_augmentation(r);
    if (!augmentation) return;
    const std::int64_t f = b.augmentation_offset + k;
    transform = b.augmentation_fields[0].at(f);
    room += transform->size();
    if (b.augmentation_field_present[1] && (digest = b.augmentation_fields[1].at(f))) room += digest->size();
    if (b.augmentation_field_present[2] && (augmentation_metadata = b.augmentation_fields[2].at(f)))
      room += augmentation_metadata->size();
  }
};

// Writes the canonical text of a row that has passed the reading rules at
// `q`, which has room for `t.room` bytes, as write_row appends it. Returns
// the end of what it wrote, or nullptr for a row whose metadata objects
// cannot be copied or whose texts need escapes: write_read_row then writes
// it.
char* write_row_at(const Batch& b, const RowTexts& t, char* q) {
  using relation_internal::put_literal;
  q = relation_internal::write_row_head(q, t.ids, t.augmented, t.excluded);
  if (!t.metadata) {
    q = put_literal(q, "{}");
  } else if (!is_plain_flat_object(*t.metadata) || !relation_internal::copy_value_at(q, t.metadata->data(), nullptr)) {
    return nullptr;
  }
  if (t.tags_last > t.tags_first) {
    q = put_literal(q, ",\"tags\":[");
    for (std::int64_t k = t.tags_first; k < t.tags_last; ++k) {
      if (k != t.tags_first) *q++ = ',';
      if (!(q = put_plain_string(q, *b.tags.items().at(k)))) return nullptr;
    }
    *q++ = ']';
  }
  if (t.augmentation) {
    q = put_literal(q, ",\"augmentation\":{\"transform_id\":");
    if (!(q = put_plain_string(q, *t.transform))) return nullptr;
    if (t.digest) {
      q = put_literal(q, ",\"params_fingerprint\":");
      if (!(q = put_plain_string(q, *t.digest))) return nullptr;
    }
    if (t.augmentation_metadata) {
      char* const member = q;
      q = put_literal(q, ",\"metadata\":");
      if (!is_plain_flat_object(*t.augmentation_metadata) ||
          !relation_internal::copy_value_at(q, t.augmentation_metadata->data(), member))
        return nullptr;
    }
    *q++ = '}';
  }
  *q++ = '}';
  return q;
}

// The same, reading the row's metadata objects when they cannot be copied.
// The row has passed the reading rules, so reading it again cannot fail.
void write_read_row(json::Writer& w, const Batch& b, std::int64_t r) {
  if (write_row(w, b, r)) return;
  RowValues v;
  if (read_row(b, r, 0, v, Metadata::Read).ok()) write_row(w, b, r, &v);
}

// What the cross-row rules need of a row, taken without the reading rules'
// checks (those run apart, and a reading fault anywhere wins over the
// rules). False when the row cannot be taken (a required value missing, an
// augmentation unreadable): it then has a reading fault.
bool rule_row(const Batch& b, std::int64_t r, RelationRowFacts& f, std::optional<AugmentationMetadata>& augmentation) {
  const std::int64_t k = b.first + r;
  const auto id = [&](std::size_t m) { return b.id_present[m] ? b.ids[m].at(k) : std::nullopt; };
  const std::optional<std::string_view> observation = id(0), sample = id(1);
  if (!observation || !sample) return false;
  f.observation_id = *observation;
  f.sample_id = *sample;
  f.group_id = id(4);
  f.origin_id = id(5);
  f.augmented = b.augmented.at(k);
  f.augmentation = nullptr;
  augmentation.reset();
  if (!b.has_augmentation(r)) return true;
  const std::int64_t at = b.augmentation_offset + k;
  const std::optional<std::string_view> transform =
      b.augmentation_field_present[0] ? b.augmentation_fields[0].at(at) : std::nullopt;
  if (!transform) return false;
  AugmentationMetadata& a = augmentation.emplace();
  a.transform_id.assign(*transform);
  if (b.augmentation_field_present[1])
    if (const std::optional<std::string_view> p = b.augmentation_fields[1].at(at)) a.params_fingerprint.emplace(*p);
  if (b.augmentation_field_present[2])
    if (const std::optional<std::string_view> m = b.augmentation_fields[2].at(at))
      if (!read_object_text(*m, 4, a.metadata, 0, kAugmentationColumns[2]).ok()) return false;
  f.augmentation = &a;
  return true;
}

// The table's batches bound and checked, then read row by row.
class Rows {
 public:
  static Result<Rows> bind(const RelationBatches& table) {
    Rows out;
    NVD_ASSIGN(Layout layout, bind_layout(table.schema()));
    out.batches_.resize(table.batches().size());
    for (std::size_t k = 0; k < out.batches_.size(); ++k) {
      NVD_TRY(bind_batch(table.schema(), layout, table.batches()[k], out.batches_[k]));
      out.rows_ += static_cast<std::size_t>(out.batches_[k].length);
    }
    return out;
  }

  std::size_t size() const { return rows_; }
  const std::vector<Batch>& batches() const { return batches_; }

  // Calls each(batch, r0, r1) for the rows [first, last) of the table, one
  // call per batch they touch with the rows [r0, r1) of that batch, in
  // order, while it returns true; returns whether all were seen.
  template <class Each>
  bool visit_spans(std::size_t first, std::size_t last, Each each) const {
    std::size_t start = 0;  // the table row of the batch's first row
    for (const Batch& b : batches_) {
      const std::size_t length = static_cast<std::size_t>(b.length);
      const std::size_t lo = std::max(first, start), hi = std::min(last, start + length);
      if (lo < hi && !each(b, static_cast<std::int64_t>(lo - start), static_cast<std::int64_t>(hi - start)))
        return false;
      start += length;
      if (start >= last) break;
    }
    return true;
  }

  // Calls each(batch, index in batch) for the rows [first, last) of the
  // table in order, while it returns true; returns whether all were seen.
  template <class Each>
  bool visit(std::size_t first, std::size_t last, Each each) const {
    return visit_spans(first, last, [&](const Batch& b, std::int64_t r0, std::int64_t r1) {
      for (std::int64_t r = r0; r < r1; ++r)
        if (!each(b, r)) return false;
      return true;
    });
  }

  // Reads the rows [first, last) in order, numbered from `row_offset` at
  // the table's first row, calling each(batch, index in batch, values) after
  // reading each; stops at the first reading error or when `each` fails.
  template <class Each>
  Status for_each(std::uint64_t row_offset, Metadata metadata, Each each, std::size_t first = 0,
                  std::size_t last = static_cast<std::size_t>(-1)) const {
    RowValues v;
    std::uint64_t row = row_offset + first;
    Status out;
    visit(first, last, [&](const Batch& b, std::int64_t r) {
      Status s = read_row(b, r, row++, v, metadata);
      if (s.ok()) s = each(b, r, v);
      if (s.ok()) return true;
      out = std::move(s);
      return false;
    });
    return out;
  }

 private:
  std::vector<Batch> batches_;
  std::size_t rows_ = 0;
};

// Reads the rows and runs the table rules on them, as the document reader
// does: every row is read, so a reading error anywhere wins over a rule
// that failed on an earlier row. `each(batch, index in batch, facts)` sees
// the rows in order until a rule fails (what it gathered is then not used).
//
// The reading rules and the cross-row rules are independent passes: on a
// large table the second thread reads the later rows while this one reads
// the first ones and then runs the cross-row rules, fetching each row's
// index slots a few rows ahead.
// The reading rules alone, for passes that need nothing of the values.
struct ReadOnly {
  Status operator()(const Batch&, std::int64_t, const RowValues&) const { return ok_status(); }
};

template <class Each>
Status check_table(const Rows& rows, Each each) {
  const std::size_t n = rows.size();
  const bool two = threads::second_thread_pays(threads::Job::ArrayReading, n);
  // The cross-row rules cost about as much per row as the reading, so this
  // thread reads a small share of the rows.
  const std::size_t mid = two ? n / 8 : n;
  threads::SecondThread later(two, [&] { return rows.for_each(0, Metadata::Check, ReadOnly{}, mid, n); });
  NVD_TRY(rows.for_each(0, Metadata::Check, ReadOnly{}, 0, mid));

  SampleRelationChecker checker(n, /*texts_outlive_checker=*/true);
  constexpr std::size_t kAhead = 8, kRing = 16;
  struct Pending {
    const Batch* batch;
    std::int64_t r;
    RelationRowFacts facts;
    std::optional<AugmentationMetadata> augmentation;
  };
  std::array<Pending, kRing> ring;
  std::size_t taken = 0, added = 0;
  bool taken_all = true;  // false once a row cannot be taken
  const auto add = [&] {
    Pending& p = ring[added++ % kRing];
    checker.add(p.facts);
    if (checker.failed()) return false;
    each(*p.batch, p.r, p.facts);
    return true;
  };
  const bool all = rows.visit(0, n, [&](const Batch& b, std::int64_t r) {
    Pending& p = ring[taken % kRing];
    p.batch = &b;
    p.r = r;
    if (!rule_row(b, r, p.facts, p.augmentation)) return taken_all = false;
    checker.prefetch(p.facts);
    ++taken;
    return taken - added <= kAhead || add();
  });
  if (all)
    while (added < taken && add()) {
    }
  NVD_TRY(later.get());
  // A row that cannot be taken has a reading fault, reported above.
  if (!taken_all) return table_error("a relation row could not be read");
  return checker.finish();
}

// ---------------------------------------------------------------------------
// The first pass: whether a table surely passes every rule, judged on two
// threads and without building a message. A table it cannot vouch for goes
// through check_table, which finds the first fault and reports it exactly.

// The reading rules and the rules of a row alone, over the rows [first, last).
//
// The identifier and tag columns are judged over whole buffers, a batch's
// span at a time; what is left per row is the metadata text and the rules
// of a row alone, read straight from the columns.

// A row's augmentation, on an augmented row, surely read and valid: a
// transform id of printable ASCII that is not all spaces, a digest of 64
// hexadecimal digits if any, metadata a plain object with keys not blank.
bool augmentation_surely_valid(const Batch& b, std::int64_t k) {
  if (!b.augmentation_field_present[0]) return false;
  const std::int64_t f = b.augmentation_offset + k;
  const std::optional<std::string_view> transform = b.augmentation_fields[0].at(f);
  if (!transform || transform->find_first_not_of(' ') == std::string_view::npos) return false;
  if (!printable_bytes(transform->data(), transform->size())) return false;
  if (b.augmentation_field_present[1])
    if (const std::optional<std::string_view> digest = b.augmentation_fields[1].at(f))
      if (!relation_internal::is_hex_digest(*digest)) return false;
  if (b.augmentation_field_present[2])
    if (const std::optional<std::string_view> metadata = b.augmentation_fields[2].at(f))
      if (!is_plain_flat_object(*metadata, /*keys_filled=*/true)) return false;
  return true;
}

// Which of the two parts of the cross-row rules judges an identifier: one
// bit mixed from its length and last (up to) eight bytes, equal for equal
// texts, and cheaper than its hash, which only the part that owns the
// identifier computes.
[[gnu::always_inline]] inline std::uint64_t part_of(std::string_view s) {
  std::uint64_t tail;
  if (s.size() >= 8) {
    std::memcpy(&tail, s.data() + s.size() - 8, 8);
  } else {
    tail = load_short(s.data(), s.size());
  }
  return ((tail ^ s.size()) * 0x9E3779B97F4A7C15ull) >> 63;
}

// What the cross-row rules take of a row, one byte a row, written while the
// row is read so that each part walks these bytes instead of reading every
// row's identifiers again: for each key, whether the row has it and which
// part owns it.
//
// Rows usually come with the observations of one sample together, and an
// augmentation just after its origin: a row whose sample and group are the
// row before's (in the same span) adds nothing to the table of groups, and
// an origin that is the row before's observation surely names one. Neither
// is a key; both are seen by comparing neighbouring texts, without a probe.
namespace row_keys {
constexpr std::uint8_t kObservation[2] = {1, 2};
constexpr std::uint8_t kSample[2] = {4, 8};
constexpr std::uint8_t kOrigin[2] = {16, 32};
}  // namespace row_keys

// Identifiers often come in increasing order: generated ones numbered row
// after row, or a table sorted by them. Observation ids each after the one
// before in a strict order are all different, and samples that each come
// after the sample before among the rows that bring one (a key, above) have
// one group each, without a table. The order is that of length, then
// bytes, under which numbered ids of one prefix increase with their numbers.
// Noted while the rows are read, a run of rows at a time; runs are joined
// in table order.
[[gnu::always_inline]] inline bool ordered_before(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

struct KeyOrder {
  bool observations = true;  // each row's observation id after the row before's
  bool samples = true;       // each keyed sample after the keyed sample before
  bool any_row = false, any_sample = false;
  std::string_view first_observation, last_observation;
  std::string_view first_sample, first_group, last_sample, last_group;

  // This run followed by the `next` one. At the seam a run may repeat the
  // sample and group the run before ended with: its first row with a group
  // is a key whatever the row before it.
  void join(const KeyOrder& next) {
    if (!next.any_row) return;
    if (!any_row) {
      *this = next;
      return;
    }
    observations = observations && next.observations && ordered_before(last_observation, next.first_observation);
    last_observation = next.last_observation;
    if (!next.any_sample) {
      samples = samples && next.samples;
      return;
    }
    if (!any_sample) {
      samples = samples && next.samples;
      any_sample = true;
      first_sample = next.first_sample;
      first_group = next.first_group;
    } else {
      samples = samples && next.samples &&
                (ordered_before(last_sample, next.first_sample) ||
                 (same_text(last_sample, next.first_sample) && same_text(last_group, next.first_group)));
    }
    last_sample = next.last_sample;
    last_group = next.last_group;
  }
};

// `keys` receives one byte per row of the span (row_keys), written only for
// rows that read cleanly.
bool span_reads_cleanly(const Batch& b, std::int64_t r0, std::int64_t r1, std::uint8_t* keys, KeyOrder& order) {
  const std::int64_t k0 = b.first + r0, k1 = b.first + r1;
  for (std::size_t m = 0; m < kIdentifiers; ++m) {
    if (!b.id_present[m]) {
      if (kMembers[m].required) return false;
      continue;
    }
    if (!b.ids[m].surely(k0, k1, kMembers[m].required, Want::Identifier)) return false;
  }
  if (!b.tags.surely(k0, k1)) return false;
  const StringColumn* origins = b.id_present[5] ? &b.ids[5] : nullptr;
  const StringColumn* groups = b.id_present[4] ? &b.ids[4] : nullptr;
  std::string_view last_sample, last_group;
  KeyOrder seam;  // this span's
  for (std::int64_t r = r0; r < r1; ++r) {
    const std::int64_t k = b.first + r;
    if (b.metadata_present)
      if (const std::optional<std::string_view> text = b.metadata.at(k))
        if (!is_plain_flat_object(*text)) return false;
    const bool augmented = b.augmented.at(k);
    const std::optional<std::string_view> origin = origins ? origins->at(k) : std::nullopt;
    if (augmented != origin.has_value()) return false;
    const std::string_view observation = *b.ids[0].at(k);
    if (origin && same_text(*origin, observation)) return false;
    if (b.has_augmentation(r) && !(augmented && augmentation_surely_valid(b, k))) return false;
    std::uint8_t key = row_keys::kObservation[part_of(observation)];
    if (r == r0) {
      seam.any_row = true;
      seam.first_observation = observation;
    } else if (seam.observations && !ordered_before(seam.last_observation, observation)) {
      seam.observations = false;
    }
    seam.last_observation = observation;
    if (const std::optional<std::string_view> group = groups ? groups->at(k) : std::nullopt) {
      const std::string_view sample = *b.ids[1].at(k);
      if (!same_text(sample, last_sample) || !same_text(*group, last_group)) {
        if (!seam.any_sample) {
          seam.any_sample = true;
          seam.first_sample = sample;
          seam.first_group = *group;
        } else if (seam.samples && !ordered_before(last_sample, sample)) {
          seam.samples = false;
        }
        last_sample = sample;
        last_group = *group;
        key |= row_keys::kSample[part_of(sample)];
      }
    }
    if (origin && !(k > b.first && same_text(*origin, *b.ids[0].at(k - 1))))
      key |= row_keys::kOrigin[part_of(*origin)];
    keys[r - r0] = key;
  }
  seam.last_sample = last_sample;
  seam.last_group = last_group;
  order.join(seam);
  return true;
}

// Reads the rows [first, last), writing their keys at keys[first, last)
// and the order of their identifiers to `order`.
bool rows_read_cleanly(const Rows& rows, std::size_t first, std::size_t last, std::uint8_t* keys,
                       KeyOrder& order) {
  std::uint8_t* out = keys + first;
  return rows.visit_spans(first, last, [&](const Batch& b, std::int64_t r0, std::int64_t r1) {
    const bool clean = span_reads_cleanly(b, r0, r1, out, order);
    out += r1 - r0;
    return clean;
  });
}

// The cross-row rules for the identifiers of one part (part_of):
// observation ids unique, one group per sample, every origin an
// observation. Equal identifiers fall in the same part, so the two parts are
// judged apart, one per thread, each with tables of half the size. The rows
// have passed the reading rules (observation and sample ids are present),
// which wrote `keys`; a row none of whose keys is in this part is skipped
// without reading it.
//
// With `order` known (KeyOrder), observation ids in order need no table
// unless this part has origins to look up among them (`seen`: the keys of
// all rows together, taken once for both parts), and samples in order none
// at all.
bool cross_rows_hold(const Rows& rows, const std::uint8_t* keys, std::uint64_t part,
                     const KeyOrder* order = nullptr, std::uint8_t seen = 0xFF) {
  const std::size_t n = rows.size();
  const std::uint8_t observation = row_keys::kObservation[part], sample = row_keys::kSample[part],
                     origin = row_keys::kOrigin[part];
  const bool index_observations = !(order && order->observations) || (seen & origin) != 0;
  const bool index_samples = !(order && order->samples);
  StringSet observations(index_observations ? n / 2 + 16 : 0);
  StringMap<std::string_view> group_of_sample(index_samples ? n / 4 + 16 : 0);
  // Keys are gathered a few at a time, their slots fetched as they come and
  // looked up once the batch is full, so that the cache misses overlap.
  struct Key {
    std::string_view text;
    std::uint64_t hash;
    std::optional<std::string_view> group;  // set: a sample and its group
  };
  constexpr std::size_t kBatch = 16;
  std::array<Key, kBatch> pending;
  std::size_t held = 0;
  bool origins = false;  // the second walk: keys are origins, looked up
  const auto settle = [&] {
    bool hold = true;
    for (std::size_t i = 0; i < held && hold; ++i) {
      const Key& key = pending[i];
      if (origins) {
        hold = observations.find_hashed(key.text, key.hash) != nullptr;
      } else if (key.group) {
        const auto [known, inserted] = group_of_sample.try_emplace_hashed(key.text, key.hash, *key.group);
        hold = inserted || same_text(*known, *key.group);
      } else {
        hold = observations.try_emplace_hashed(key.text, key.hash).second;
      }
    }
    held = 0;
    return hold;
  };
  const auto take = [&](std::string_view text, std::optional<std::string_view> group, const auto& table) {
    const std::uint64_t h = hash_bytes(text);
    table.prefetch_hashed(h);
    pending[held++] = Key{text, h, group};
    return held < kBatch || settle();
  };
  const std::uint8_t taken = (index_observations ? observation : 0) | (index_samples ? sample : 0);
  const std::uint8_t* key = keys;
  const bool indexed = taken == 0 || rows.visit_spans(0, n, [&](const Batch& b, std::int64_t r0, std::int64_t r1) {
    for (std::int64_t k = b.first + r0; k < b.first + r1; ++k) {
      const std::uint8_t mine = *key++ & taken;
      if ((mine & observation) && !take(*b.ids[0].at(k), std::nullopt, observations)) return false;
      if ((mine & sample) && !take(*b.ids[1].at(k), b.ids[4].at(k), group_of_sample)) return false;
    }
    return true;
  });
  if (!indexed || !settle()) return false;
  if (!index_observations) return true;  // no origins here to look up
  origins = true;
  key = keys;
  const bool found = rows.visit_spans(0, n, [&](const Batch& b, std::int64_t r0, std::int64_t r1) {
    for (std::int64_t k = b.first + r0; k < b.first + r1; ++k)
      if ((*key++ & origin) && !take(*b.ids[5].at(k), std::nullopt, observations)) return false;
    return true;
  });
  return found && settle();
}

// Both parts of the cross-row rules, once every row has been read cleanly
// into `keys` and the identifiers' `order` of the whole table is known; the
// second part on a second thread if `two`.
bool cross_rows_hold(const Rows& rows, const std::uint8_t* keys, const KeyOrder& order, bool two) {
  // Which origins are keys matters only with the observations in order.
  std::uint8_t seen = 0xFF;
  if (order.observations) {
    seen = 0;
    for (std::size_t r = 0, n = rows.size(); r < n; ++r) seen |= keys[r];
    // Only origins are left to look up: when every origin names the row
    // before's observation (none is a key), the rules hold with no table
    // built, and no second thread is started for them.
    if (order.samples && (seen & (row_keys::kOrigin[0] | row_keys::kOrigin[1])) == 0) return true;
  }
  threads::SecondThread other(two, [&] { return cross_rows_hold(rows, keys, 1, &order, seen); });
  const bool mine = cross_rows_hold(rows, keys, 0, &order, seen);
  return other.get() && mine;
}

bool table_surely_valid(const Rows& rows) {
  const std::size_t n = rows.size();
  if (n == 0) return false;
  const bool two = threads::second_thread_pays(threads::Job::ArrayReading, n);
  const std::size_t mid = two ? n / 2 : n;
  std::unique_ptr<std::uint8_t[]> keys(new (std::nothrow) std::uint8_t[n]);
  if (!keys) return false;
  KeyOrder order, later_order;
  threads::SecondThread later(two, [&] { return rows_read_cleanly(rows, mid, n, keys.get(), later_order); });
  const bool read = rows_read_cleanly(rows, 0, mid, keys.get(), order);
  if (!later.get() || !read) return false;
  order.join(later_order);
  return cross_rows_hold(rows, keys.get(), order, two);
}

// The rows a thread takes at a time in the fold check's shared steps (the
// first pass, the placing of the rows): large enough that handing a chunk
// out costs nothing beside its work, small enough that a thread waits
// little for the other's last chunk.
constexpr std::size_t kRowsAChunk = 16384;

// The first pass shared by a thread that has work of its own to do first:
// the rows are read in chunks handed out by a counter, so that the other
// thread, once its own work is done, reads the chunks still left. Each
// chunk notes the order of its own identifiers; the notes are joined in
// table order once every chunk is read, whichever thread read it and when.
// The cross-row rules then run on the calling thread, one part after the
// other, so that only one part's tables are held beside the other thread's
// work (none when the identifiers are in order).
//
// The calling thread runs mine(); the other thread runs help() after its
// own work. The verdict, read once both are done, is table_surely_valid's.
class SharedFirstPass {
 public:
  explicit SharedFirstPass(const Rows& rows)
      : rows_(rows),
        n_(rows.size()),
        chunks_((n_ + kRowsAChunk - 1) / kRowsAChunk),
        keys_(n_ ? new (std::nothrow) std::uint8_t[n_] : nullptr),
        orders_(keys_ ? chunks_ : 0) {
    if (!keys_) next_ = done_ = chunks_;  // nothing to read: the verdict is no
  }

  void mine() {
    help();
    // The chunk the other thread may still be reading, at most one.
    while (done_.load(std::memory_order_acquire) < chunks_) std::this_thread::yield();
    if (keys_ && !failed_.load(std::memory_order_relaxed)) {
      KeyOrder order;
      for (const KeyOrder& chunk : orders_) order.join(chunk);
      valid_ = cross_rows_hold(rows_, keys_.get(), order, /*two=*/false);
    }
    keys_.reset();
  }

  void help() {
    for (std::size_t c; (c = next_.fetch_add(1, std::memory_order_relaxed)) < chunks_;) {
      // Counted as done whatever happens, so that the calling thread never
      // waits for a chunk whose reading threw.
      struct Done {
        std::atomic<std::size_t>& done;
        ~Done() { done.fetch_add(1, std::memory_order_release); }
      } done{done_};
      if (failed_.load(std::memory_order_relaxed)) continue;
      try {
        const std::size_t first = c * kRowsAChunk, last = std::min(n_, first + kRowsAChunk);
        if (!rows_read_cleanly(rows_, first, last, keys_.get(), orders_[c]))
          failed_.store(true, std::memory_order_relaxed);
      } catch (...) {
        failed_.store(true, std::memory_order_relaxed);
        throw;
      }
    }
  }

  bool surely_valid() const { return valid_; }

 private:
  const Rows& rows_;
  const std::size_t n_, chunks_;
  std::unique_ptr<std::uint8_t[]> keys_;
  std::vector<KeyOrder> orders_;  // a chunk's, written by the thread that reads it
  std::atomic<std::size_t> next_{0}, done_{0};
  std::atomic<bool> failed_{false};
  bool valid_ = false;
};

// The identifiers the fold checks need of a row that has passed the reading
// rules.
RelationRowIds row_ids(const Batch& b, std::int64_t r) {
  const std::int64_t k = b.first + r;
  const auto id = [&](std::size_t m) {
    return b.id_present[m] ? b.ids[m].at(k).value_or(std::string_view()) : std::string_view();
  };
  return RelationRowIds{id(0), id(1), id(4), id(5)};
}

// The rows of a bound table as the fold checks read them: each row's
// identifiers straight from its columns, no list of them built.
class FoldRowsOfBatches final : public FoldCheckRows {
 public:
  explicit FoldRowsOfBatches(const Rows& rows) : rows_(rows) {
    starts_.reserve(rows.batches().size() + 1);
    std::size_t start = 0;
    starts_.push_back(start);
    for (const Batch& b : rows.batches()) starts_.push_back(start += static_cast<std::size_t>(b.length));
  }

  std::size_t size() const override { return rows_.size(); }

  RelationRowIds at(std::size_t row) const override {
    const std::size_t b = batch_of(row);
    return row_ids(rows_.batches()[b], static_cast<std::int64_t>(row - starts_[b]));
  }

  void samples_and_groups(std::size_t first, std::size_t count, RelationRowIds* out) const override {
    for (std::size_t row = first, end = first + count; row < end;) {
      const std::size_t at = batch_of(row);
      const Batch& b = rows_.batches()[at];
      const std::size_t stop = std::min(end, starts_[at + 1]);
      const std::int64_t k0 = b.first + static_cast<std::int64_t>(row - starts_[at]);
      const std::int64_t k1 = k0 + static_cast<std::int64_t>(stop - row);
      const auto column = [&](std::size_t m, std::string_view RelationRowIds::*member) {
        RelationRowIds* o = out;
        if (!b.id_present[m]) {
          for (std::int64_t k = k0; k < k1; ++k, ++o) o->*member = std::string_view();
          return;
        }
        for (std::int64_t k = k0; k < k1; ++k, ++o) o->*member = b.ids[m].at(k).value_or(std::string_view());
      };
      column(1, &RelationRowIds::sample);
      column(4, &RelationRowIds::group);
      out += stop - row;
      row = stop;
    }
  }

  // An origin that is the row before's observation is found by comparing
  // the two; only the others are looked for among all observations, in a
  // table of just those origins. The rows are walked again to report, so
  // that no list of the links is held.
  void origin_rows(const std::function<void(std::size_t, std::size_t)>& found) const override {
    constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
    StringMap<std::size_t> elsewhere;  // origin -> its observation's row
    // Calls each(row, origin, whether it is the row before's observation)
    // for every row with an origin, in order.
    const auto origins = [&](auto each) {
      std::size_t row = 0;
      rows_.visit_spans(0, rows_.size(), [&](const Batch& b, std::int64_t r0, std::int64_t r1) {
        if (!b.id_present[5]) {
          row += static_cast<std::size_t>(r1 - r0);
          return true;
        }
        for (std::int64_t k = b.first + r0; k < b.first + r1; ++k, ++row)
          if (const std::optional<std::string_view> origin = b.ids[5].at(k))
            each(row, *origin, k > b.first && same_text(*origin, *b.ids[0].at(k - 1)));
        return true;
      });
    };
    origins([&](std::size_t, std::string_view origin, bool beside) {
      if (!beside) elsewhere.try_emplace(origin, kUnknown);
    });
    if (!elsewhere.empty()) {
      std::size_t row = 0;
      rows_.visit_spans(0, rows_.size(), [&](const Batch& b, std::int64_t r0, std::int64_t r1) {
        for (std::int64_t k = b.first + r0; k < b.first + r1; ++k, ++row)
          if (std::size_t* at_row = elsewhere.find(*b.ids[0].at(k))) *at_row = row;
        return true;
      });
    }
    origins([&](std::size_t row, std::string_view origin, bool beside) {
      const std::size_t origin_row = beside ? row - 1 : *elsewhere.find(origin);
      if (origin_row != kUnknown) found(row, origin_row);
    });
  }

 private:
  // The batch holding `row` (below the row count). Rows are mostly asked
  // for in order: the batch of the last one is tried first.
  std::size_t batch_of(std::size_t row) const {
    if (row < starts_[batch_] || row >= starts_[batch_ + 1])
      batch_ = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), row) - starts_.begin()) - 1;
    return batch_;
  }

  const Rows& rows_;
  std::vector<std::size_t> starts_;  // each batch's first row, then the row count
  mutable std::size_t batch_ = 0;
};

// The rows in the given order, read by the reading rules and written one
// after the other, joined by `separator`.
Status write_rows(json::Writer& w, const Rows& rows, std::uint64_t row_offset, std::string_view separator) {
  bool first = true;
  return rows.for_each(row_offset, Metadata::Check, [&](const Batch& b, std::int64_t r, const RowValues&) {
    if (!first) w.raw(separator);
    first = false;
    write_read_row(w, b, r);
    return ok_status();
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Taking over a producer's structs

RelationBatches::RelationBatches(RelationBatches&& other) noexcept
    : schema_(other.schema_), batches_(std::move(other.batches_)) {
  other.schema_.release = nullptr;
  other.batches_.clear();
}

RelationBatches::~RelationBatches() {
  for (ArrowArray& a : batches_)
    if (a.release) a.release(&a);
  if (schema_.release) schema_.release(&schema_);
}

Result<RelationBatches> RelationBatches::from_stream(ArrowArrayStream* stream) {
  // Moved into our hands first, so that every path below releases it once.
  struct StreamOwner {
    ArrowArrayStream s;
    ~StreamOwner() {
      if (s.release) s.release(&s);
    }
  } owner{*stream};
  stream->release = nullptr;
  ArrowArrayStream* s = &owner.s;
  if (s->release == nullptr) return table_error("the Arrow stream was already released");
  auto stream_error = [&](const char* what, int code) {
    const char* detail = s->get_last_error ? s->get_last_error(s) : nullptr;
    std::string message = std::string("the Arrow stream failed to ") + what + " (error " + std::to_string(code) + ")";
    if (detail) message.append(": ").append(detail);
    return table_error(std::move(message));
  };
  RelationBatches out;
  if (s->get_schema == nullptr || s->get_next == nullptr) return table_error("malformed Arrow stream");
  if (int code = s->get_schema(s, &out.schema_); code != 0) {
    out.schema_.release = nullptr;  // an error leaves the struct unset
    return stream_error("give its schema", code);
  }
  if (out.schema_.release == nullptr) return table_error("the Arrow stream gave a released schema");
  while (true) {
    ArrowArray batch{};
    if (int code = s->get_next(s, &batch); code != 0) return stream_error("give its next batch", code);
    if (batch.release == nullptr) break;  // the end of the stream
    out.batches_.push_back(batch);
  }
  return out;
}

Result<RelationBatches> RelationBatches::from_array(ArrowSchema* schema, ArrowArray* array) {
  RelationBatches out;
  out.schema_ = *schema;
  schema->release = nullptr;
  const ArrowArray batch = *array;
  array->release = nullptr;
  if (batch.release) out.batches_.push_back(batch);
  if (out.schema_.release == nullptr) return table_error("the Arrow schema was already released");
  if (batch.release == nullptr) return table_error("the Arrow array was already released");
  return out;
}

// ---------------------------------------------------------------------------
// Operations

Status validate_relation_batches(const RelationBatches& table) {
  NVD_ASSIGN(const Rows rows, Rows::bind(table));
  if (table_surely_valid(rows)) return ok_status();
  return check_table(rows, [](const Batch&, std::int64_t, const RelationRowFacts&) {});
}

Result<std::string> relation_batches_fingerprint(const RelationBatches& table) {
  NVD_ASSIGN(const Rows rows, Rows::bind(table));
  // Each row's place, found again once the rows are ordered by observation
  // id (unique in a valid table, so it alone decides the order).
  struct Place {
    std::uint32_t batch;
    std::int64_t row;
    std::string_view observation;
  };
  std::vector<Place> places;
  places.reserve(rows.size());
  std::uint32_t batch_index = 0;
  const Batch* current = nullptr;
  const auto place = [&](const Batch& b, std::int64_t r) {
    if (current != &b) {
      batch_index = static_cast<std::uint32_t>(&b - rows.batches().data());
      current = &b;
    }
    places.push_back(Place{batch_index, r, *b.ids[0].at(b.first + r)});
    return true;
  };
  if (table_surely_valid(rows))
    rows.visit(0, rows.size(), place);
  else
    NVD_TRY(check_table(rows, [&](const Batch& b, std::int64_t r, const RelationRowFacts&) { place(b, r); }));
  const std::vector<std::size_t> order =
      order_by_text(places.size(), [&](std::size_t k) { return places[k].observation; });
  // Written in that order on the second thread while this one digests.
  return digest_of_written_text(threads::second_thread_pays(threads::Job::ArrayReading, order.size()),
                                [&](json::Writer& w, const std::function<void()>& spill) {
    relation_internal::PieceCursor cursor(w.buffer(), spill);
    const auto put = [](char* q, std::string_view text) {
      std::memcpy(q, text.data(), text.size());
      return q + text.size();
    };
    cursor.at(put(cursor.room(kRowsPrefix.size()), kRowsPrefix));
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Place& p = places[order[k]];
      const Batch& b = rows.batches()[p.batch];
      const RowTexts texts(b, p.row);
      char* q = cursor.room(kRowSeparator.size() + texts.room);
      if (k) q = put(q, kRowSeparator);
      if (char* end = write_row_at(b, texts, q)) {
        cursor.at(end);
        continue;
      }
      cursor.appending(q);
      write_read_row(w, b, p.row);
      cursor.appended();
    }
    cursor.at(put(cursor.room(kRowsSuffix.size()), kRowsSuffix));
    cursor.finish();
  });
}

Status validate_fold_set_against_relation_batches(std::string_view fold_set_json, const RelationBatches& table) {
  // The fold set is read and judged on the second thread while this one
  // reads the table; the second thread then reads what is left of the
  // table and places the rows among the fold set's samples (the check's
  // largest step) while this one runs the table's cross-row rules, then
  // helps. The fold set's faults still come first, then the table's, then
  // the check's, which reads the identifiers from the columns in place.
  Result<Rows> rows = Rows::bind(table);
  if (!rows.ok()) {
    NVD_TRY(read_valid_fold_set(fold_set_json));
    return Status(rows.error());
  }
  SharedFirstPass pass(*rows);
  // The rows placed a chunk at a time, handed out by a counter, once the
  // fold set is read; the second thread places chunks until none is left,
  // so that every row is placed when it ends.
  enum : int { kReading, kReady, kNotPlaced };
  struct Placing {
    const Rows& rows;
    std::optional<Result<ValidFoldSet>> read;  // set by the thread that reads the fold set
    std::vector<std::uint32_t> row_position;
    std::atomic<int> state{kReading};
    std::atomic<std::size_t> next{0};
    void help() {
      const std::size_t n = rows.size();
      const FoldRowsOfBatches own(rows);  // one each: it keeps the batch it read last
      for (std::size_t first; (first = next.fetch_add(kRowsAChunk, std::memory_order_relaxed)) < n;)
        place_fold_rows(**read, own, first, std::min(n, first + kRowsAChunk), row_position.data());
    }
  } placing{*rows};
  const bool two = threads::second_thread_pays(threads::Job::ArrayReading, rows->size());
  threads::SecondThread fold_set(two, [&] {
    // Whatever happens, the calling thread stops waiting for the rows to
    // be placeable once this ends.
    struct Settled {
      std::atomic<int>& state;
      ~Settled() {
        int reading = kReading;
        state.compare_exchange_strong(reading, kNotPlaced, std::memory_order_release);
        state.notify_all();
      }
    } settled{placing.state};
    placing.read.emplace(read_valid_fold_set(fold_set_json));
    if (!placing.read->ok()) return;
    pass.help();
    placing.row_position.resize(rows->size());
    placing.state.store(kReady, std::memory_order_release);
    placing.state.notify_all();
    placing.help();
  });
  pass.mine();
  if (fold_set.started()) {
    placing.state.wait(kReading, std::memory_order_acquire);
    if (placing.state.load(std::memory_order_acquire) == kReady) placing.help();
  }
  // Waited for before anything else is read of the fold set or the first
  // pass, so that both threads' parts are done.
  fold_set.get();
  NVD_ASSIGN(const ValidFoldSet folds, std::move(*placing.read));
  if (!pass.surely_valid())
    NVD_TRY(check_table(*rows, [](const Batch&, std::int64_t, const RelationRowFacts&) {}));
  return check_fold_set_against_placed_rows(folds, FoldRowsOfBatches(*rows), std::move(placing.row_position));
}

Status check_relation_rows(const RelationBatches& table, std::uint64_t row_offset) {
  NVD_ASSIGN(const Rows rows, Rows::bind(table));
  Status first_rule;  // a rule's failure waits for the reading of later rows
  NVD_TRY(rows.for_each(row_offset, Metadata::Check, [&](const Batch&, std::int64_t, const RowValues& v) {
    if (first_rule.ok()) first_rule = check_row_alone(v.facts());
    return ok_status();
  }));
  return first_rule;
}

Result<std::string> relation_rows_json(const RelationBatches& table, std::uint64_t row_offset,
                                       std::string_view separator) {
  NVD_ASSIGN(const Rows rows, Rows::bind(table));
  json::Writer w;
  NVD_TRY(write_rows(w, rows, row_offset, separator));
  return w.take();
}

Result<std::string> relation_batches_json(const RelationBatches& table, std::uint64_t row_offset) {
  NVD_ASSIGN(const Rows rows, Rows::bind(table));
  json::Writer w;
  w.raw(kRowsPrefix);
  NVD_TRY(write_rows(w, rows, row_offset, kRowSeparator));
  w.raw(kRowsSuffix);
  return w.take();
}

}  // namespace nomvik_data::arrow
