// Relation tables from Arrow arrays that a producer might hand over: types,
// lengths, offsets, null bitmaps, string views, dictionary indices and child
// counts all come from the input. Every buffer is allocated at exactly the
// size its array implies (and data buffers at the size the offsets or view
// sizes claim), so a read past what the arrays allow trips the address
// sanitizer. A malformed array must be refused with an error; a table that
// reads must convert to a document whose JSON functions agree with it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nomvik_data/api.hpp"
#include "nomvik_data/arrow_relations.hpp"

namespace {

namespace nd = nomvik_data;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_arrow: %s\n", what);
  std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  std::uint8_t u8() { return i_ < n_ ? p_[i_++] : 0; }
  std::uint32_t below(std::uint32_t bound) { return bound ? u8() % bound : 0; }
  std::int64_t i64() {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | u8();
    return static_cast<std::int64_t>(v);
  }
  // Never true once the input is spent: a spent input reads as zeros, and
  // choices that nest (a dictionary of a dictionary) must end with it.
  bool chance(std::uint32_t in) { return i_ < n_ && below(in) == 0; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

// Everything a table points into, freed after the consumer has released it.
struct Pool {
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
  std::vector<std::unique_ptr<ArrowSchema>> schemas;
  std::vector<std::unique_ptr<ArrowArray>> arrays;
  std::vector<std::unique_ptr<const void*[]>> buffer_lists;
  std::vector<std::unique_ptr<ArrowSchema*[]>> schema_lists;
  std::vector<std::unique_ptr<ArrowArray*[]>> array_lists;
  std::vector<std::string> names;

  std::uint8_t* bytes(std::size_t n) {
    blocks.emplace_back(new std::uint8_t[n == 0 ? 1 : n]);
    return blocks.back().get();
  }
};

int g_releases = 0;
void release_schema(ArrowSchema* s) {
  ++g_releases;
  s->release = nullptr;
}
void release_array(ArrowArray* a) {
  ++g_releases;
  a->release = nullptr;
}
void noop_schema(ArrowSchema* s) { s->release = nullptr; }
void noop_array(ArrowArray* a) { a->release = nullptr; }

const char* const kNames[] = {"observation_id", "sample_id", "source_id", "group_id", "origin_id", "augmented",
                              "excluded",       "metadata",  "tags",      "augmentation", "x"};
const char* const kFieldNames[] = {"transform_id", "params_fingerprint", "metadata", "y"};
const char kAlphabet[] = "ab_.-0 {}\":,[]1\xc3\xa9";

class Builder {
 public:
  Builder(Input& in, Pool& pool) : in_(in), pool_(pool) {}

  ArrowSchema* schema(const char* format, const char* name, bool top = false) {
    pool_.schemas.emplace_back(new ArrowSchema{});
    ArrowSchema* s = pool_.schemas.back().get();
    s->format = format;
    s->name = name;
    s->release = top ? release_schema : noop_schema;
    return s;
  }

  ArrowArray* array(std::int64_t length, std::int64_t offset, std::int64_t n_buffers, bool top = false) {
    pool_.arrays.emplace_back(new ArrowArray{});
    ArrowArray* a = pool_.arrays.back().get();
    a->length = length;
    a->offset = offset;
    a->null_count = in_.chance(4) ? -1 : 0;
    a->n_buffers = n_buffers;
    pool_.buffer_lists.emplace_back(new const void*[n_buffers > 0 ? n_buffers : 1]());
    a->buffers = pool_.buffer_lists.back().get();
    a->release = top ? release_array : noop_array;
    return a;
  }

  void children(ArrowSchema* s, ArrowArray* a, std::int64_t n) {
    pool_.schema_lists.emplace_back(new ArrowSchema*[n > 0 ? n : 1]());
    pool_.array_lists.emplace_back(new ArrowArray*[n > 0 ? n : 1]());
    s->n_children = a->n_children = n;
    s->children = pool_.schema_lists.back().get();
    a->children = pool_.array_lists.back().get();
  }

  // A validity bitmap for `slots` slots, or none.
  void validity(ArrowArray* a, std::int64_t slots) {
    if (in_.chance(2)) return;
    const std::size_t n = static_cast<std::size_t>((slots + 7) / 8);
    std::uint8_t* b = pool_.bytes(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = in_.chance(3) ? in_.u8() : 0xFF;
    a->buffers[0] = b;
    a->null_count = in_.chance(2) ? 1 : -1;
  }

  // Text of n bytes from a small alphabet (JSON pieces, a non-ASCII
  // letter, a space), sometimes raw bytes.
  void text(std::uint8_t* out, std::int64_t n) {
    const bool raw = in_.chance(8);
    for (std::int64_t k = 0; k < n; ++k) out[k] = raw ? in_.u8() : kAlphabet[in_.below(sizeof kAlphabet - 1)];
  }

  // Offsets for `count` slots, mostly rising from a small start, now and
  // then anything; returns the largest value (the size of the data the
  // offsets claim), or -1 when they claim too much to allocate.
  template <class T>
  std::int64_t offsets(ArrowArray* a, std::int64_t count, int buffer) {
    auto* o = reinterpret_cast<T*>(pool_.bytes(sizeof(T) * static_cast<std::size_t>(count + 1)));
    const bool wild = in_.chance(16);
    std::int64_t v = in_.below(4), top = 0;
    for (std::int64_t k = 0; k <= count; ++k) {
      if (wild) v = static_cast<T>(in_.i64());
      else v += in_.below(6);
      o[k] = static_cast<T>(v);
      if (static_cast<std::int64_t>(o[k]) > top) top = o[k];
    }
    a->buffers[buffer] = o;
    return top > (1 << 16) ? -1 : top;
  }

  ArrowSchema* string_schema(const char* name) {
    static const char* const kFormats[] = {"u", "U", "vu", "n", "i", "z", "b"};
    return schema(kFormats[in_.below(7)], name);
  }

  // An array of the schema's type (strings, booleans, null, or anything the
  // reader must refuse) covering `length` slots after `offset`.
  ArrowArray* fill(ArrowSchema* s, std::int64_t length) {
    const std::int64_t offset = in_.below(4);
    const std::int64_t slots = offset + length;
    const std::string_view f = s->format;
    if (in_.chance(6) && f != "+s") {
      // A dictionary over strings; the indices of the schema's width.
      static const char* const kIndex[] = {"c", "C", "s", "i", "L"};
      static const int kWidth[] = {1, 1, 2, 4, 8};
      const std::uint32_t w = in_.below(5);
      s->dictionary = string_schema("");
      s->format = kIndex[w];
      ArrowArray* a = array(length, offset, 2);
      validity(a, slots);
      std::uint8_t* idx = pool_.bytes(static_cast<std::size_t>(kWidth[w] * slots));
      for (std::int64_t k = 0; k < kWidth[w] * slots; ++k) idx[k] = in_.chance(2) ? in_.u8() : 0;
      a->buffers[1] = idx;
      a->dictionary = fill(s->dictionary, in_.below(6));
      return a;
    }
    if (f == "n") return array(length, offset, in_.chance(8) ? 1 : 0);
    if (f == "b" || f == "i" || f == "z") {
      ArrowArray* a = array(length, offset, f == "z" ? 3 : 2);
      validity(a, slots);
      a->buffers[1] = pool_.bytes(f == "b" ? static_cast<std::size_t>((slots + 7) / 8) : 8 * slots);
      std::memset(const_cast<void*>(a->buffers[1]), 0x55, f == "b" ? (slots + 7) / 8 : 8 * slots);
      return a;
    }
    if (f == "u" || f == "U") {
      ArrowArray* a = array(length, offset, in_.chance(16) ? 2 : 3);
      if (a->n_buffers != 3) return a;
      validity(a, slots);
      const std::int64_t top = f == "u" ? offsets<std::int32_t>(a, slots, 1) : offsets<std::int64_t>(a, slots, 1);
      if (top < 0) return a;  // the data buffer stays missing
      std::uint8_t* data = pool_.bytes(static_cast<std::size_t>(top));
      text(data, top);
      a->buffers[2] = data;
      return a;
    }
    if (f == "vu") {
      const std::int64_t variadic = in_.below(3);
      ArrowArray* a = array(length, offset, 3 + variadic);
      validity(a, slots);
      auto* sizes = reinterpret_cast<std::int64_t*>(pool_.bytes(8 * static_cast<std::size_t>(variadic)));
      for (std::int64_t b = 0; b < variadic; ++b) {
        sizes[b] = in_.below(40);
        std::uint8_t* data = pool_.bytes(static_cast<std::size_t>(sizes[b]));
        text(data, sizes[b]);
        a->buffers[2 + b] = data;
      }
      a->buffers[2 + variadic] = sizes;
      std::uint8_t* views = pool_.bytes(16 * static_cast<std::size_t>(slots));
      for (std::int64_t k = 0; k < slots; ++k) {
        std::uint8_t* v = views + 16 * k;
        std::int32_t len = in_.chance(8) ? static_cast<std::int32_t>(in_.i64()) : static_cast<std::int32_t>(in_.below(20));
        std::memcpy(v, &len, 4);
        text(v + 4, 12);
        std::int32_t index = static_cast<std::int32_t>(in_.below(4)), at = static_cast<std::int32_t>(in_.below(30));
        if (len > 12) {
          std::memcpy(v + 8, &index, 4);
          std::memcpy(v + 12, &at, 4);
        }
      }
      a->buffers[1] = views;
      return a;
    }
    if (f == "+l" || f == "+L") {
      ArrowArray* a = array(length, offset, 2);
      validity(a, slots);
      const std::int64_t top = f == "+l" ? offsets<std::int32_t>(a, slots, 1) : offsets<std::int64_t>(a, slots, 1);
      children(s, a, in_.chance(16) ? 0 : 1);
      if (a->n_children == 1) {
        s->children[0] = string_schema("item");
        // The child's length is knowable: sometimes shorter than claimed.
        const std::int64_t child = top < 0 ? 4 : (in_.chance(8) ? top / 2 : top);
        a->children[0] = fill(s->children[0], child);
      }
      return a;
    }
    // "+s": the augmentation struct.
    ArrowArray* a = array(length, offset, in_.chance(16) ? 0 : 1);
    if (a->n_buffers == 1) validity(a, slots);
    const std::int64_t n = in_.below(4);
    children(s, a, n);
    for (std::int64_t c = 0; c < n; ++c) {
      s->children[c] = string_schema(kFieldNames[in_.below(4)]);
      a->children[c] = fill(s->children[c], in_.chance(8) ? length : slots);
    }
    return a;
  }

  // A record batch: a struct of columns with names and types from the input.
  void table(ArrowSchema*& s, ArrowArray*& a) {
    const std::int64_t length = in_.below(9);
    const std::int64_t columns = 1 + in_.below(6);
    s = schema("+s", "", true);
    a = array(length, in_.below(3), 1, true);
    const std::int64_t slots = a->offset + length;
    children(s, a, columns);
    static const char* const kTop[] = {"u", "U", "vu", "n", "b", "+l", "+L", "+s", "i"};
    for (std::int64_t c = 0; c < columns; ++c) {
      const char* name = kNames[in_.below(11)];
      const std::string_view n = name;
      const char* format = kTop[in_.below(9)];
      if (in_.chance(2)) {
        // Usually the type the column's member takes.
        format = n == "tags" ? "+l" : n == "augmentation" ? "+s" : (n == "augmented" || n == "excluded") ? "b" : "u";
      }
      s->children[c] = schema(format, name);
      a->children[c] = fill(s->children[c], in_.chance(8) ? length : slots);
    }
  }

 private:
  Input& in_;
  Pool& pool_;
};

constexpr std::string_view kFoldSet =
    R"({"id":"fs","sample_ids":["a","b"],"folds":[{"fold_id":"f","train_sample_ids":["a"],"validation_sample_ids":["b"]}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Pool pool;
  ArrowSchema* schema = nullptr;
  ArrowArray* array = nullptr;
  Builder(in, pool).table(schema, array);
  g_releases = 0;
  {
    auto taken = nd::arrow::RelationBatches::from_array(schema, array);
    if (!taken.ok()) fail("a record batch was refused on taking it over");
    const nd::arrow::RelationBatches& table = taken.value();
    const nd::Status valid = nd::arrow::validate_relation_batches(table);
    const auto fingerprint = nd::arrow::relation_batches_fingerprint(table);
    const auto text = nd::arrow::relation_batches_json(table);
    const nd::Status folds = nd::arrow::validate_fold_set_against_relation_batches(kFoldSet, table);
    const nd::Status rows = nd::arrow::check_relation_rows(table, 7);
    const auto rows_text = nd::arrow::relation_rows_json(table);
    if (valid.ok() != fingerprint.ok()) fail("validation and fingerprint disagree");
    if (text.ok() != rows_text.ok()) fail("the document and its rows disagree");
    if (valid.ok() && !folds.ok() && folds.error().kind() == nd::DataError::Kind::Serialization)
      fail("a valid table failed to read for the fold check");
    if (text.ok()) {
      // The document has the same rows: the JSON functions agree with the
      // table, message for message and byte for byte.
      const nd::Status json_valid = nd::api::validate_sample_relation_table_json(text.value());
      if (json_valid.ok() != valid.ok()) fail("the table and its document disagree on validity");
      if (!valid.ok() && json_valid.error().message() != valid.error().message())
        fail("the table and its document fail with different messages");
      if (valid.ok() && nd::api::sample_relation_table_fingerprint_json(text.value()).value() != fingerprint.value())
        fail("the table and its document have different fingerprints");
    } else if (valid.ok() || rows.ok()) {
      fail("a table that cannot be read passed a check");
    }
  }
  if (g_releases != 2) fail("the schema and the batch were not each released once");
  return 0;
}
