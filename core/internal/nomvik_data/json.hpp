// JSON reading and writing.
//
// One reader reads every document straight into its typed record in a single
// pass: records declare their members (RecordInfo), enumerations their
// spellings (EnumInfo), and the machinery below does the rest. Error messages
// and positions follow one fixed model so that every document of the library
// reports faults the same way:
//   - a fault found while looking at the next byte without taking it is
//     reported one byte past the current index (fail_peek);
//   - a fault found after taking something is reported at the current index
//     (fail_here);
//   - a fault judged on a value already taken (an identifier, a missing or
//     duplicate member) carries no position until the innermost enclosing
//     container has run its closing check; it is then placed at the index
//     reached (fail + fix_position).
// Line and column are computed from the byte index only when an error is
// reported. The nesting limit (127 levels) is counted, so the reader's own
// recursion never goes deeper than that.
//
// Reader and Writer are single-use, single-thread objects.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "nomvik_data/error.hpp"
#include "nomvik_data/ids.hpp"
#include "nomvik_data/json_value.hpp"
#include "nomvik_data/second_thread.hpp"

namespace nomvik_data::json {

// ---------------------------------------------------------------------------
// Number formatting shared by the writer and the messages.

// The writer's notation: shortest round-trip digits, plain notation for
// decimal exponents -5..15, scientific ("1e+16", "1.5e-7") otherwise;
// non-finite values as "null".
void append_double(std::string& out, double v);
std::string format_double(double v);
// The notation used inside type messages: shortest digits laid out without
// an exponent, with ".0" added to integral values ("100.0").
std::string format_double_in_message(double v);
// A string as quoted inside type messages: "string \"...\"" with control
// characters escaped.
std::string quote_in_message(std::string_view s);

// ---------------------------------------------------------------------------
// Writer

class Writer {
 public:
  Writer() { buf_.reserve(128); }
  std::string& buffer() { return buf_; }
  std::string take() { return std::move(buf_); }

  void raw(char c) { buf_.push_back(c); }
  void raw(std::string_view s) { buf_.append(s); }
  void null() { buf_.append("null"); }
  void boolean(bool b) { buf_.append(b ? "true" : "false"); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v) { append_double(buf_, v); }
  void string(std::string_view s);
  void value(const Value& v);

 private:
  std::string buf_;
};

// ---------------------------------------------------------------------------
// Reader

struct Number {
  enum class Kind : std::uint8_t { UInt, Int, Double };
  Kind kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
};

// How a failure stands to the byte where reading stopped: found on the byte
// looked at (not taken), on the last byte taken, judged on the value or name
// just taken, or at the closing bracket looked at and about the container it
// closes.
enum class StopKind : std::uint8_t { Peeked, Taken, Judged, Closing };

// The member or element that reading of `text` was in when it stopped at
// byte `stop` (bytes before it taken), worked out by walking the text's
// structure up to there; the text is known to be well-formed up to `stop`.
JsonPath path_at(std::string_view text, std::size_t stop, StopKind kind);

class Reader {
 public:
  // from_value == true reads a text written from a generic value, reporting
  // faults as a reader of that value would: without positions, enumerations
  // judged on the value's shape, and surplus array elements counted.
  explicit Reader(std::string_view text, bool from_value = false)
      : text_(text), positions_(!from_value) {}
  bool from_value() const { return !positions_; }

  // ---- error state
  bool failed() const { return failed_; }
  JsonError error() const&;
  // The same, taking the message out of a reader that is done with.
  JsonError error() &&;
  bool fail_peek(std::string_view message);
  bool fail_here(std::string_view message);
  bool fail(std::string message);
  // A failure judged at the closing bracket looked at (a missing member, an
  // array form of the wrong length): it is about the container, not about
  // its last member or element.
  bool fail_closing(std::string message);
  // Places an error that has no position yet at the current index; always
  // returns false so callers can `return r.fix_position();`.
  bool fix_position();

  // ---- bytes
  // Skips JSON white space; returns the next byte or -1 at the end.
  int peek_ws() {
    while (i_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[i_]);
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        return c;
      }
    }
    return -1;
  }
  int peek() const { return i_ < text_.size() ? static_cast<unsigned char>(text_[i_]) : -1; }
  void eat() { ++i_; }
  std::size_t index() const { return i_; }
  std::string_view text() const { return text_; }

  // ---- tokens
  bool parse_ident(const char* rest);
  // The opening quote has been taken. The view points into the text when no
  // escape needed decoding, otherwise into a scratch buffer that the next
  // string read reuses.
  bool parse_string(std::string_view& out);
  // The sign, if any, has been taken.
  bool parse_number(bool positive, Number& out);
  // Skips one value of any shape and depth, checking its syntax only (an
  // ignored member).
  bool skip_value();
  // Checks one value exactly as read_value reads it (syntax, nesting limit,
  // number range, string escapes and UTF-8), building nothing.
  bool check_value();
  // Takes the opening bracket after checking the nesting limit.
  bool enter();
  void leave() { ++remaining_depth_; }
  // The text is one value of a larger document, nested `levels` containers
  // deep there: the nesting limit counts those levels too.
  void nest_within(int levels) { remaining_depth_ -= levels; }

  // ---- container protocol
  bool seq_next(bool& first, bool& has);
  // On has == true the next byte is the key's opening quote.
  bool map_next_key(bool& first, bool& has);
  bool map_key(std::string_view& key);
  bool object_colon();
  bool end_seq();
  bool end_map();
  // After a failure inside a container: take what its closing check would
  // take, then position the error. Always returns false.
  bool abandon_seq();
  bool abandon_map();
  bool end_document();

  // ---- typed reads; `expected` names what the caller wanted in type errors
  bool invalid_type(std::string_view expected);
  bool read_bool(bool& out);
  bool read_unsigned(std::uint64_t max, std::string_view name, std::uint64_t& out);
  bool read_signed(std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out);
  bool read_double(double& out);
  bool read_string(std::string_view& out, std::string_view expected = "a string");
  bool read_value(Value& out);
  bool read_unit();
  // Reads "null" when it is next; sets is_null accordingly.
  bool read_null_if_next(bool& is_null);
  // Skips the remaining elements of an array, adding their number to count.
  bool count_remaining(std::size_t& count);

  // What an earlier pass over the same text found of one array: where it
  // opens and closes, its number of elements and, when it is worth reading
  // on two threads, where its element number `split` starts. A vector read
  // there reserves its elements at once rather than growing (moving
  // hundreds of thousands of large records, and touching memory twice,
  // costs more than reading them) and reads its second part on a second
  // thread.
  struct ArrayLayout {
    std::size_t at = static_cast<std::size_t>(-1);  // the `[`
    std::size_t close_at = 0;                       // the `]`
    std::size_t count = 0;
    std::size_t split = 0;  // 0: one thread
    std::size_t split_at = 0;
  };
  void expect_array(const ArrayLayout& layout) { layout_ = layout; }
  // The layout of the array opening next, when it is the one expected.
  const ArrayLayout* expected_array() {
    peek_ws();
    return i_ == layout_.at ? &layout_ : nullptr;
  }
  // A reader of the same text from offset `at`, at this reader's depth.
  Reader continued_at(std::size_t at) const {
    Reader r(text_, !positions_);
    r.i_ = at;
    r.remaining_depth_ = remaining_depth_;
    return r;
  }
  // Moves on to offset `at`, past text another reader has read.
  void skip_to(std::size_t at) { i_ = at; }

 private:
  JsonError locate() const;  // the error's line, column, offset and path, no message
  bool parse_number_tail(bool positive, std::size_t start, std::uint64_t significand, Number& out);
  bool parse_decimal(bool positive, std::size_t start, Number& out);
  bool parse_exponent(bool positive, std::size_t start, bool zero_so_far, Number& out);
  bool finish_double(bool positive, std::size_t start, Number& out);
  bool parse_unicode_escape(std::string& out);
  bool skip_string();
  bool skip_number();
  // The one walk behind read_value, check_value and skip_value.
  template <class Grammar, class Sink>
  bool walk_value(Sink& sink);

  std::string_view text_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
  bool positions_;
  bool failed_ = false;
  bool positioned_ = false;
  std::size_t error_index_ = 0;
  // Where reading stood when the failure was found, and how: the path is
  // worked out from it only when the error is reported.
  std::size_t stop_ = 0;
  StopKind stop_kind_ = StopKind::Judged;
  std::string error_message_;
  std::string scratch_;
  ArrayLayout layout_;
};

// ---------------------------------------------------------------------------
// Codecs: how one C++ type is read and written. Specialise Codec<T> for a
// type with its own JSON form; records and enumerations only declare
// RecordInfo / EnumInfo.

template <class T, class = void>
struct Codec;

template <class T>
struct RecordInfo;  // static name, deny_unknown_fields, members tuple
template <class T>
struct EnumInfo;    // static name, names array (index = enumerator value)

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(RecordInfo<T>::members)>> : std::true_type {};
template <class T, class = void>
struct is_enum_declared : std::false_type {};
template <class T>
struct is_enum_declared<T, std::void_t<decltype(EnumInfo<T>::names)>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Member flags.
enum : unsigned {
  kRequired = 0,
  kDefault = 1u << 0,       // may be absent; keeps the record's initial value
  kSkipIfNone = 1u << 1,    // optional member omitted on output when absent (and so
                            // also left off the end of an array form)
  kSkipIfEmpty = 1u << 2,   // container member omitted on output when empty
  kSkipIfFalse = 1u << 3,   // boolean member omitted on output when false
};

template <class R, class T>
struct Member {
  std::string_view name;
  T R::*ptr;
  unsigned flags;
  using type = T;
  // In the object form an optional member may always be absent.
  constexpr bool may_be_absent() const { return (flags & kDefault) || is_optional<T>::value; }
  // In the array form only members with a default may be left off the end;
  // an optional member omitted on output when absent has one (absent), while
  // one that is always written (null for none) must be given.
  constexpr bool may_be_left_off() const {
    return (flags & kDefault) || (is_optional<T>::value && (flags & kSkipIfNone));
  }
};

template <class R, class T>
constexpr Member<R, T> member(std::string_view name, T R::*ptr, unsigned flags = kRequired) {
  return {name, ptr, flags};
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::string_view* names, std::size_t n);
std::string message_invalid_length(std::size_t given, std::string_view record, std::size_t members);

template <class T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}
template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// ---- scalars

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
struct UnsignedCodec {
  static bool read(Reader& r, T& out);
  static void write(Writer& w, T v) { w.u64(v); }
};
template <class T>
struct SignedCodec {
  static bool read(Reader& r, T& out);
  static void write(Writer& w, T v) { w.i64(v); }
};
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}
template <class T>
bool UnsignedCodec<T>::read(Reader& r, T& out) {
  std::uint64_t v = 0;
  if (!r.read_unsigned(std::numeric_limits<T>::max(), int_name<T>(), v)) return false;
  out = static_cast<T>(v);
  return true;
}
template <class T>
bool SignedCodec<T>::read(Reader& r, T& out) {
  std::int64_t v = 0;
  if (!r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>(), v)) return false;
  out = static_cast<T>(v);
  return true;
}
template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t> {};
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t> {};
template <>
struct Codec<std::int32_t> : SignedCodec<std::int32_t> {};
template <>
struct Codec<std::int64_t> : SignedCodec<std::int64_t> {};

template <>
struct Codec<MachineWord> {
  static bool read(Reader& r, MachineWord& out) {
    std::uint64_t v = 0;
    if (!r.read_unsigned(std::numeric_limits<std::size_t>::max(), "usize", v)) return false;
    out.value = static_cast<std::size_t>(v);
    return true;
  }
  static void write(Writer& w, MachineWord v) { w.u64(v.value); }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_double(out); }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) {
    std::string_view s;
    if (!r.read_string(s)) return false;
    out.assign(s.data(), s.size());
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.read_value(out); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---- identifiers: a string, checked once taken. The failure has no
// position of its own: the enclosing container places it.
template <class Tag>
struct Codec<Identifier<Tag>> {
  static bool read(Reader& r, Identifier<Tag>& out) {
    std::string_view s;
    if (!r.read_string(s)) return false;
    return convert(r, s, out);
  }
  static bool convert(Reader& r, std::string_view s, Identifier<Tag>& out) {
    std::string_view reason = identifier_fault(s);
    if (!reason.empty()) {
      // The message quotes the whole text, which may be huge: build it in
      // one piece, with room for the position the reader appends.
      std::string message;
      message.reserve(s.size() + reason.size() + 64);
      message.append("invalid identifier `").append(s).append("`: ").append(reason);
      return r.fail(std::move(message));
    }
    out = Identifier<Tag>::create(s).value();
    return true;
  }
  static void write(Writer& w, const Identifier<Tag>& v) { w.string(v.view()); }
};

// ---- optional: null or absent reads as absent
template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    bool is_null = false;
    if (!r.read_null_if_next(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v); else w.null();
  }
};

// ---- sequences
// Reads a JSON array, each element through read_one(r), which reads it into
// its place in the container.
template <class ReadOne>
bool read_sequence(Reader& r, ReadOne read_one) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  if (c != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  bool ok = true;
  bool first = true;
  while (true) {
    bool has = false;
    if (!r.seq_next(first, has)) { ok = false; break; }
    if (!has) break;
    if (!read_one(r)) { ok = false; break; }
  }
  r.leave();
  if (!ok) return r.abandon_seq();
  return r.end_seq();
}

// The same for containers that take finished elements: each is read into a
// fresh value and handed to insert(out, value).
template <class Container, class Insert>
bool read_sequence(Reader& r, Container& out, Insert insert) {
  return read_sequence(r, [&](Reader& in) {
    typename Container::value_type item{};
    if (!Codec<typename Container::value_type>::read(in, item)) return false;
    insert(out, std::move(item));
    return true;
  });
}

template <class Container>
void write_sequence(Writer& w, const Container& items) {
  w.raw('[');
  bool first = true;
  for (const auto& x : items) {
    if (!first) w.raw(',');
    first = false;
    Codec<typename Container::value_type>::write(w, x);
  }
  w.raw(']');
}

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    out.clear();
    if (const Reader::ArrayLayout* layout = r.expected_array()) {
      out.reserve(layout->count);
      if constexpr (!std::is_same_v<T, bool>) {
        if (layout->split > 0 && layout->split < layout->count && r.peek() == '[') return read_in_two(r, out, *layout);
      }
    }
    // Each element is read in its place: a large record moved in from a
    // temporary would be copied member by member for nothing.
    return read_sequence(r, [&](Reader& in) { return Codec<T>::read(in, out.emplace_back()); });
  }

  // The array of a known layout, its elements from `split` on read by a
  // second reader on a second thread while this one reads those before.
  // Should the second part fail, this reader reads it again after the
  // first, meeting the failure with its own message and position.
  static bool read_in_two(Reader& r, std::vector<T>& out, const Reader::ArrayLayout& layout) {
    if (!r.enter()) return false;
    out.resize(layout.count);
    Reader tail = r.continued_at(layout.split_at);
    bool tail_ok = false;
    std::exception_ptr tail_error;
    auto read_tail = [&] {
      try {
        for (std::size_t k = layout.split; k < layout.count; ++k) {
          if (k > layout.split) {
            if (tail.peek_ws() != ',') return;
            tail.eat();
          }
          if (!Codec<T>::read(tail, out[k])) return;
        }
        tail_ok = tail.peek_ws() == ']' && tail.index() == layout.close_at;
      } catch (...) {
        tail_error = std::current_exception();
      }
    };
    // The layout's split already says the array is large enough for two.
    threads::SecondThread second(true, read_tail);

    bool ok = true;
    bool first = true;
    bool ended = false;  // before `split`: never, when the layout is the text's
    std::size_t k = 0;
    for (; ok && k < layout.split; ++k) {
      bool has = false;
      ok = r.seq_next(first, has);
      if (ok && !has) {
        ended = true;
        break;
      }
      ok = ok && Codec<T>::read(r, out[k]);
    }
    second.get();
    if (tail_error) std::rethrow_exception(tail_error);
    if (ended) {
      out.resize(k);
    } else if (ok && tail_ok) {
      r.skip_to(layout.close_at);
    } else if (ok) {
      out.resize(layout.split);
      while (ok) {
        bool has = false;
        if (!r.seq_next(first, has)) ok = false;
        if (!ok || !has) break;
        ok = Codec<T>::read(r, out.emplace_back());
      }
    }
    r.leave();
    if (!ok) return r.abandon_seq();
    return r.end_seq();
  }
  static void write(Writer& w, const std::vector<T>& v) { write_sequence(w, v); }
};

// A sequence whose elements are handed to a callback one at a time, as each
// is read, instead of being stored: the member type for documents read in
// one pass without holding their records. Reading only.
template <class T>
struct ElementStream {
  using value_type = T;
  std::function<void(T&&)> each;
};

template <class T>
struct Codec<ElementStream<T>> {
  static bool read(Reader& r, ElementStream<T>& out) {
    return read_sequence(r, out, [](ElementStream<T>& s, T&& x) { s.each(std::move(x)); });
  }
};

template <class T, class Cmp>
struct Codec<std::set<T, Cmp>> {
  static bool read(Reader& r, std::set<T, Cmp>& out) {
    out.clear();
    return read_sequence(r, out, [](std::set<T, Cmp>& s, T&& x) { s.insert(std::move(x)); });
  }
  static void write(Writer& w, const std::set<T, Cmp>& v) { write_sequence(w, v); }
};

// ---- maps keyed by strings or identifiers; a repeated key keeps the last value
template <class K>
bool convert_key(Reader& r, std::string_view s, K& out) {
  if constexpr (std::is_same_v<K, std::string>) {
    out.assign(s.data(), s.size());
    return true;
  } else {
    return Codec<K>::convert(r, s, out);
  }
}
template <class K>
std::string_view key_text(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) return k; else return k.view();
}

template <class K, class V, class Cmp>
struct Codec<std::map<K, V, Cmp>> {
  static bool read(Reader& r, std::map<K, V, Cmp>& out) {
    out.clear();
    int c = r.peek_ws();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    if (c != '{') return r.invalid_type("a map");
    if (!r.enter()) return false;
    bool ok = true;
    bool first = true;
    while (true) {
      bool has = false;
      if (!r.map_next_key(first, has)) { ok = false; break; }
      if (!has) break;
      std::string_view ks;
      K key{};
      if (!r.map_key(ks) || !convert_key(r, ks, key)) { ok = false; break; }
      V value{};
      if (!r.object_colon() || !Codec<V>::read(r, value)) { ok = false; break; }
      out.insert_or_assign(std::move(key), std::move(value));
    }
    r.leave();
    if (!ok) return r.abandon_map();
    return r.end_map();
  }
  static void write(Writer& w, const std::map<K, V, Cmp>& m) {
    w.raw('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) w.raw(',');
      first = false;
      w.string(key_text(k));
      w.raw(':');
      Codec<V>::write(w, v);
    }
    w.raw('}');
  }
};

// ---- enumerations: a string of one of the declared spellings, or an object
// holding that spelling as its only member with a null value.
bool read_enum_index(Reader& r, const std::string_view* names, std::size_t n, std::size_t& out);
// An enumeration read from a generic value: a spelling, or an object whose
// single member is a spelling with a null value. Returns the error message,
// or an empty text on success.
std::string enum_index_from_value(const Value& v, const std::string_view* names, std::size_t n, std::size_t& out);
// How a type message describes a value: "null", "integer `5`", "map", ...
std::string describe_value(const Value& v);

template <class E>
struct Codec<E, std::enable_if_t<is_enum_declared<E>::value>> {
  static bool read(Reader& r, E& out) {
    std::size_t idx = 0;
    if (!read_enum_index(r, EnumInfo<E>::names.data(), EnumInfo<E>::names.size(), idx)) return false;
    out = static_cast<E>(idx);
    return true;
  }
  static void write(Writer& w, E v) { w.string(EnumInfo<E>::names[static_cast<std::size_t>(v)]); }
};

template <class E>
std::string_view enum_name(E v) {
  return EnumInfo<E>::names[static_cast<std::size_t>(v)];
}

// ---- records
template <class R>
struct RecordReader {
  using Info = RecordInfo<R>;
  static constexpr auto& members = Info::members;
  static constexpr std::size_t N = std::tuple_size_v<std::decay_t<decltype(Info::members)>>;

  static constexpr std::array<std::string_view, N> names() {
    return std::apply([](const auto&... m) { return std::array<std::string_view, N>{m.name...}; }, members);
  }
  static constexpr std::array<std::string_view, N> kNames = names();

  // Every member's name as it is written, `,"name":`, laid end to end at
  // compile time, so a member's name costs one append (from the second
  // character for the first member written).
  static constexpr std::size_t keys_size() {
    std::size_t size = 0;
    for (std::string_view name : kNames) size += name.size() + 4;
    return size;
  }
  static constexpr std::array<char, keys_size() + 1> kKeys = [] {
    std::array<char, keys_size() + 1> out{};
    std::size_t at = 0;
    for (std::string_view name : kNames) {
      out[at++] = ',';
      out[at++] = '"';
      for (char c : name) out[at++] = c;
      out[at++] = '"';
      out[at++] = ':';
    }
    return out;
  }();
  static constexpr std::array<std::size_t, N + 1> kKeyStarts = [] {
    std::array<std::size_t, N + 1> out{};
    for (std::size_t i = 0; i < N; ++i) out[i + 1] = out[i] + kNames[i].size() + 4;
    return out;
  }();

  // Members usually come in their declared order, so the one after the last
  // found is tried first; a miss falls back to the scan.
  static int find(std::string_view key, std::size_t hint) {
    if (hint < N && kNames[hint] == key) return static_cast<int>(hint);
    for (std::size_t i = 0; i < N; ++i)
      if (kNames[i] == key) return static_cast<int>(i);
    return -1;
  }

  template <std::size_t I>
  static bool read_member(Reader& r, R& out) {
    const auto& m = std::get<I>(members);
    using T = typename std::decay_t<decltype(m)>::type;
    return Codec<T>::read(r, out.*(m.ptr));
  }
  template <std::size_t... I>
  static bool read_member_at(Reader& r, R& out, std::size_t idx, std::index_sequence<I...>) {
    bool ok = false;
    (void)((idx == I ? (ok = read_member<I>(r, out), true) : false) || ...);
    return ok;
  }
  template <std::size_t... I>
  static bool may_be_absent(std::size_t idx, std::index_sequence<I...>) {
    bool result = false;
    (void)((idx == I ? (result = std::get<I>(members).may_be_absent(), true) : false) || ...);
    return result;
  }
  template <std::size_t... I>
  static bool may_be_left_off(std::size_t idx, std::index_sequence<I...>) {
    bool result = false;
    (void)((idx == I ? (result = std::get<I>(members).may_be_left_off(), true) : false) || ...);
    return result;
  }

  static bool read_map(Reader& r, R& out) {
    std::bitset<N + 1> seen;
    bool first = true;
    std::size_t hint = 0;
    while (true) {
      bool has = false;
      if (!r.map_next_key(first, has)) return false;
      if (!has) break;
      std::string_view key;
      if (!r.map_key(key)) return false;
      int idx = find(key, hint);
      if (idx >= 0) hint = static_cast<std::size_t>(idx) + 1;
      if (idx < 0) {
        if constexpr (Info::deny_unknown_fields) {
          std::string msg = "unknown field `" + std::string(key) + "`, ";
          if constexpr (N == 0) msg += "there are no fields";
          else msg += "expected " + name_list(kNames.data(), N);
          return r.fail(std::move(msg));
        }
        if (!r.object_colon() || !r.skip_value()) return false;
        continue;
      }
      if (seen[idx]) return r.fail("duplicate field `" + std::string(kNames[idx]) + "`");
      seen[idx] = true;
      if (!r.object_colon()) return false;
      if (!read_member_at(r, out, static_cast<std::size_t>(idx), std::make_index_sequence<N>{})) return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && !may_be_absent(i, std::make_index_sequence<N>{}))
        return r.fail_closing("missing field `" + std::string(kNames[i]) + "`");
    }
    return true;
  }

  static bool read_seq(Reader& r, R& out) {
    bool first = true;
    bool ended = false;
    std::size_t given = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (!ended) {
        bool has = false;
        if (!r.seq_next(first, has)) return false;
        if (has) {
          if (!read_member_at(r, out, i, std::make_index_sequence<N>{})) return false;
          ++given;
          continue;
        }
        ended = true;
      }
      if (!may_be_left_off(i, std::make_index_sequence<N>{}))
        return r.fail_closing(message_invalid_length(given, Info::name, N));
    }
    return true;
  }

  static bool read(Reader& r, R& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    if (c == '[') {
      if (!r.enter()) return false;
      bool ok = read_seq(r, out);
      if (ok && r.from_value() && r.peek_ws() != ']') {
        std::size_t total = N;
        if (r.count_remaining(total))
          r.fail_closing("invalid length " + std::to_string(total) + ", expected fewer elements in array");
        ok = false;
      }
      r.leave();
      if (!ok) return r.abandon_seq();
      return r.end_seq();
    }
    if (c == '{') {
      if (!r.enter()) return false;
      bool ok = read_map(r, out);
      r.leave();
      if (!ok) return r.abandon_map();
      return r.end_map();
    }
    return r.invalid_type(std::string("struct ") + std::string(Info::name));
  }

  template <class M>
  static bool skipped(const M& m, const R& v) {
    const auto& x = v.*(m.ptr);
    using T = typename M::type;
    if constexpr (is_optional<T>::value) {
      if ((m.flags & kSkipIfNone) && !x.has_value()) return true;
    }
    if constexpr (requires { x.empty(); }) {
      if ((m.flags & kSkipIfEmpty) && x.empty()) return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if ((m.flags & kSkipIfFalse) && !x) return true;
    }
    return false;
  }

  static void write(Writer& w, const R& v) {
    write_with(w, v, [](std::string_view, Writer&) { return false; });
  }

  struct NoHook {
    void operator()(std::string_view, Writer&) const {}
  };

  // Writes the record as write does, except that the value of each member
  // written is first offered to `custom(name, w)`, which either writes it
  // itself (or marks where it goes) and returns true, or returns false to
  // have it written as usual; `after(name, w)` is called once it is written.
  // Members omitted from the output are not offered.
  template <class Custom, class After = NoHook>
  static void write_with(Writer& w, const R& v, Custom&& custom, After&& after = {}) {
    w.raw('{');
    bool first = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& m = std::get<I>(members);
            if (skipped(m, v)) return;
            // Member names are plain declared words: nothing to escape.
            const std::size_t from = kKeyStarts[I] + (first ? 1 : 0);
            w.raw(std::string_view(kKeys.data() + from, kKeyStarts[I + 1] - from));
            first = false;
            using T = typename std::decay_t<decltype(m)>::type;
            if (!custom(m.name, w)) Codec<T>::write(w, v.*(m.ptr));
            after(m.name, w);
          }(),
          ...);
    }(std::make_index_sequence<N>{});
    w.raw('}');
  }
};

template <class R>
struct Codec<R, std::enable_if_t<is_record<R>::value>> {
  static bool read(Reader& r, R& out) { return RecordReader<R>::read(r, out); }
  static void write(Writer& w, const R& v) { RecordReader<R>::write(w, v); }
};

// ---------------------------------------------------------------------------
// Whole documents.

// Reads the whole text as one document of type T; the text must hold
// exactly one value, optionally surrounded by white space.
template <class T>
Status read_document_into(std::string_view text, T& out) {
  Reader r(text);
  if (!Codec<T>::read(r, out) || !r.end_document()) return DataError::serialization(std::move(r).error());
  return ok_status();
}

template <class T>
Result<T> read_document(std::string_view text) {
  T out{};
  NVD_TRY(read_document_into(text, out));
  return out;
}

// Reads a document of type T from a generic value, as if from its text but
// without positions (there is no text to point into).
template <class T>
Result<T> read_from_value(const Value& v);

template <class T>
std::string write_document(const T& v, std::size_t expected_size = 0) {
  Writer w;
  // A large text grown by doubling is copied about twice over; a caller
  // that knows roughly how large it will be spares that.
  if (expected_size) w.buffer().reserve(expected_size);
  Codec<T>::write(w, v);
  return w.take();
}

Result<Value> parse_value(std::string_view text);
std::string to_json(const Value& v);

template <class T>
Result<T> read_from_value(const Value& v) {
  std::string text = to_json(v);
  Reader r(text, /*from_value=*/true);
  T out{};
  if (!Codec<T>::read(r, out) || !r.end_document()) return DataError::serialization(std::move(r).error());
  return out;
}

}  // namespace nomvik_data::json
