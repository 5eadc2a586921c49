// Hash sets and maps keyed by borrowed strings, and an arena that keeps
// copies of strings alive for them.
//
// The cross-row checks over tables of hundreds of thousands of identifiers
// spend their time in lookups. Node-based hash tables cost an allocation and
// a cache miss per entry; these tables keep keys (a pointer, a length and
// part of the hash) and values in one flat array with linear probing, so a
// lookup usually touches one cache line and an insertion allocates nothing
// until the table grows.
//
// Keys are views: the bytes must outlive the table (keep them in the text
// being read, in the records, or in a StringArena). A key longer than 4 GiB
// is refused with std::length_error; identifiers are at most 128 bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nomvik_data {

// The n < 8 bytes at `p` as one integer, the bytes above them zero (on a
// little-endian machine, the same integer as copying them into a zeroed
// word). Read in at most three loads, whatever n: identifiers are often
// shorter than eight bytes, and a copy of a variable length costs a loop per
// text. The two loads of four bytes overlap when n < 8; the bytes they share
// land on the same places, so or-ing them is exact.
inline std::uint64_t load_short(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return std::uint64_t{lo} | std::uint64_t{hi} << (8 * (n - 4));
  }
  if (n == 0) return 0;
  const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

// A 64-bit hash of the bytes: eight bytes at a time, mixed by multiplication,
// finished with a full avalanche so the low bits used for slots are good.
inline std::uint64_t hash_bytes(std::string_view s) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x243F6A8885A308D3ull ^ (s.size() * kMul);
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    const std::uint64_t w = load_short(p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

namespace detail {

// Starts fetching the cache line at `p` (only a hint: `p` need not be
// valid, nothing changes). Written as an instruction of its own on x86-64:
// GCC 12 drops a __builtin_prefetch that sits under a condition as dead code,
// and after inlining nearly every one does.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __asm__ volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Zeroed memory for a table's slots. Arrays of a megabyte or more are
// placed on transparent huge pages where the system offers them: lookups in
// a large table land on random slots, and with small pages nearly every one
// of them also misses the address translation cache, which costs more than
// the lookup itself (about four times, measured on 300,000 insertions).
void* allocate_zeroed(std::size_t bytes);
void free_zeroed(void* p, std::size_t bytes) noexcept;  // bytes as allocated

// The slot array of an open-addressing table: zeroed memory, a zero slot
// marking a free one, grown to keep the load at most 0.8. A key's first
// slot comes from the top bits of its hash, which its 32-bit tag also
// holds, so a table of up to 2^32 slots moves its keys to a larger one
// without reading them again (each key read back would be a cache miss).
template <class Slot>
class SlotArray {
  static_assert(std::is_trivially_copyable_v<Slot> && std::is_trivially_destructible_v<Slot>,
                "slots are plain memory, zero meaning empty");

 public:
  SlotArray() = default;
  SlotArray(SlotArray&& other) noexcept { swap(other); }
  SlotArray& operator=(SlotArray&& other) noexcept {
    SlotArray(std::move(other)).swap(*this);
    return *this;
  }
  SlotArray(const SlotArray&) = delete;
  SlotArray& operator=(const SlotArray&) = delete;
  ~SlotArray() {
    if (slots_) free_zeroed(slots_, capacity_ * sizeof(Slot));
  }
  void swap(SlotArray& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    std::swap(shift_, other.shift_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Starts fetching the slot a key of this hash lands on, for a lookup or
  // insertion of it a few keys later. Slots of a large table are cache
  // misses; issued ahead, several of them overlap instead of each stalling
  // in turn. Only a hint: nothing changes.
  void prefetch_hashed(std::uint64_t hash) const {
    if (capacity_ != 0) prefetch_line(&slots_[home_of(hash)]);
  }

 protected:
  static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }
  std::size_t home_of(std::uint64_t h) const { return static_cast<std::size_t>(h >> shift_); }

  // The capacity for `expected` keys at a load of at most 0.8.
  static std::size_t capacity_for(std::size_t expected) {
    std::size_t want = 8;
    while (want * 4 < expected * 5) want *= 2;
    return want;
  }
  // The capacity to grow to before one more key goes in, or 0 for none.
  std::size_t growth_for_one_more() const {
    if ((size_ + 1) * 5 <= capacity_ * 4) return 0;
    return capacity_ == 0 ? 8 : capacity_ * 2;
  }

  // Moves every used slot (`used(slot)`) to a fresh array of `capacity`
  // slots. `hash_of(slot)` reads a key's hash again, needed only beyond
  // 2^32 slots, where the tag holds too few bits.
  template <class Used, class HashOf>
  void regrow(std::size_t capacity, Used used, HashOf hash_of) {
    Slot* fresh = static_cast<Slot*>(allocate_zeroed(capacity * sizeof(Slot)));
    const std::size_t mask = capacity - 1;
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < capacity) ++bits;
    const unsigned shift = 64 - bits;
    for (std::size_t k = 0; k < capacity_; ++k) {
      const Slot& s = slots_[k];
      if (!used(s)) continue;
      std::size_t i = bits <= 32 ? static_cast<std::size_t>(s.tag >> (32 - bits))
                                 : static_cast<std::size_t>(hash_of(s) >> shift);
      while (used(fresh[i])) i = (i + 1) & mask;
      fresh[i] = s;
    }
    if (slots_) free_zeroed(slots_, capacity_ * sizeof(Slot));
    slots_ = fresh;
    capacity_ = capacity;
    shift_ = shift;
  }

  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;  // a power of two, or 0
  std::size_t size_ = 0;
  unsigned shift_ = 64;       // 64 - log2(capacity_)
};

template <class V>
struct StringSlot {
  const char* data = nullptr;  // nullptr marks a free slot
  std::uint32_t len = 0;
  std::uint32_t tag = 0;
  [[no_unique_address]] V value{};
};

struct PlaceSlot {
  std::uint32_t place;  // the place plus one; 0 marks a free slot
  std::uint32_t tag;
};

}  // namespace detail

// Open-addressing table of string keys with values of type V (an empty
// struct for sets). Insertion order is not kept; iterate the sources of the
// keys instead where order matters.
template <class V>
class StringTable : public detail::SlotArray<detail::StringSlot<V>> {
  using Slot = detail::StringSlot<V>;
  using Base = detail::SlotArray<Slot>;
  using Base::capacity_, Base::home_of, Base::size_, Base::slots_, Base::tag_of;

 public:
  StringTable() = default;
  explicit StringTable(std::size_t expected) { reserve(expected); }

  void reserve(std::size_t expected) {
    const std::size_t want = Base::capacity_for(expected);
    if (want > capacity_) rehash(want);
  }

  // Inserts key -> value unless the key is present; returns the stored value
  // and whether it was inserted.
  std::pair<V*, bool> try_emplace(std::string_view key, V value = V{}) {
    return try_emplace_hashed(key, hash_bytes(key), std::move(value));
  }
  // As try_emplace, with the key's hash_bytes(key) already at hand: a caller
  // that hashed it to prefetch or to pick a table does not hash it again.
  std::pair<V*, bool> try_emplace_hashed(std::string_view key, std::uint64_t hash, V value = V{}) {
    auto [slot, inserted] = insert_slot(key, hash, std::move(value));
    return {&slot->value, inserted};
  }

  // As try_emplace, but a new key is stored as keep(key): a view of the same
  // bytes that outlives the caller's (a copy in an arena). One probe, and
  // nothing kept for a key already present.
  template <class Keep>
  std::pair<V*, bool> try_emplace_kept(std::string_view key, Keep keep, V value = V{}) {
    auto [slot, inserted] = insert_slot(key, hash_bytes(key), std::move(value));
    if (inserted) {
      const std::string_view kept = keep(key);
      slot->data = kept.data() ? kept.data() : kEmptyKey;
    }
    return {&slot->value, inserted};
  }

  // Returns true when the key was new.
  bool insert(std::string_view key) { return try_emplace(key).second; }

  const V* find(std::string_view key) const { return find_hashed(key, hash_bytes(key)); }
  V* find(std::string_view key) { return const_cast<V*>(std::as_const(*this).find(key)); }
  // As find, with hash_bytes(key) given.
  const V* find_hashed(std::string_view key, std::uint64_t h) const {
    if (size_ == 0 || key.size() > kMaxKey) return nullptr;
    const std::uint32_t tag = tag_of(h);
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = home_of(h);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.data == nullptr) return nullptr;
      if (slot.tag == tag && slot.len == key.size() && std::memcmp(slot.data, key.data(), key.size()) == 0)
        return &slot.value;
    }
  }

  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Starts fetching the slot `key` hashes to (see prefetch_hashed).
  void prefetch(std::string_view key) const { this->prefetch_hashed(hash_bytes(key)); }

  // Calls visit(key) for every key, in no particular order.
  template <class Visit>
  void for_each(Visit visit) const {
    for (std::size_t i = 0; i < capacity_; ++i)
      if (slots_[i].data != nullptr) visit(std::string_view(slots_[i].data, slots_[i].len));
  }

 private:
  static constexpr const char* kEmptyKey = "";
  static constexpr std::size_t kMaxKey = 0xFFFFFFFFu;

  std::pair<Slot*, bool> insert_slot(std::string_view key, std::uint64_t h, V&& value) {
    // Lengths are kept in 32 bits; a longer key is refused outright rather
    // than compared by a truncated length.
    if (key.size() > kMaxKey) throw std::length_error("a text longer than 4 GiB cannot be a table key");
    if (const std::size_t grown = this->growth_for_one_more()) rehash(grown);
    const std::uint32_t tag = tag_of(h);
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = home_of(h);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.data == nullptr) {
        slot.data = key.data() ? key.data() : kEmptyKey;
        slot.len = static_cast<std::uint32_t>(key.size());
        slot.tag = tag;
        slot.value = std::move(value);
        ++size_;
        return {&slot, true};
      }
      if (slot.tag == tag && slot.len == key.size() && std::memcmp(slot.data, key.data(), key.size()) == 0)
        return {&slot, false};
    }
  }

  void rehash(std::size_t capacity) {
    this->regrow(
        capacity, [](const Slot& s) { return s.data != nullptr; },
        [](const Slot& s) { return hash_bytes(std::string_view(s.data, s.len)); });
  }
};

// The places of texts in a list held elsewhere, found by text: a slot is
// the place and the top half of the text's hash, 8 bytes, where a map that
// holds the view itself as its key takes 24. A slot whose tag matches reads
// its text through the list, which every call is given (the table keeps no
// reference to it, so the list may move with its owner) and which must hold
// the same texts at the same places for as long as the table is used.
class PlaceIndex : public detail::SlotArray<detail::PlaceSlot> {
  using Slot = detail::PlaceSlot;

 public:
  using Keys = std::vector<std::string_view>;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  void reserve(std::size_t expected, const Keys& keys) {
    const std::size_t want = capacity_for(expected);
    if (want > capacity_) rehash(want, keys);
  }

  // Indexes keys[place], whose hash_bytes is `hash`, unless an equal text is
  // indexed already: then answers that text's place, else kNone. A place is
  // below kNone.
  std::uint32_t insert_hashed(std::uint32_t place, std::uint64_t hash, const Keys& keys) {
    if (place >= kNone) throw std::length_error("a list of 4 Gi texts cannot be indexed by place");
    if (const std::size_t grown = growth_for_one_more()) rehash(grown, keys);
    const std::string_view key = keys[place];
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = home_of(hash);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.place == 0) {
        slot.place = place + 1;
        slot.tag = tag;
        ++size_;
        return kNone;
      }
      if (slot.tag == tag && keys[slot.place - 1] == key) return slot.place - 1;
    }
  }

  // The place of `key` (whose hash_bytes is `hash`), or kNone.
  std::uint32_t find_hashed(std::string_view key, std::uint64_t hash, const Keys& keys) const {
    if (size_ == 0) return kNone;
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = home_of(hash);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.place == 0) return kNone;
      if (slot.tag == tag && keys[slot.place - 1] == key) return slot.place - 1;
    }
  }
  std::uint32_t find(std::string_view key, const Keys& keys) const { return find_hashed(key, hash_bytes(key), keys); }

  void prefetch(std::string_view key) const { prefetch_hashed(hash_bytes(key)); }

 private:
  void rehash(std::size_t capacity, const Keys& keys) {
    regrow(
        capacity, [](const Slot& s) { return s.place != 0; },
        [&](const Slot& s) { return hash_bytes(keys[s.place - 1]); });
  }
};

// Positions 0..n-1 ordered by the text key(position) in byte order, equal
// texts kept in position order (the order of a stable sort). `Position` is
// the type of the positions answered: a caller with fewer than 4 Gi texts
// may ask for 32-bit ones, half the memory of the order and of the sort.
//
// Each text's first eight bytes, read as a big-endian integer (bytes past
// its end as zero), order the texts wherever they differ. A large list is
// put in that order by a stable radix sort of the positions, a byte at a
// time from the last of the eight, skipping every byte all the texts share
// (identifiers with a common first letter, or all shorter than eight bytes,
// skip several): a few linear passes, where sorting by comparisons made
// millions of unpredictable branches. The keys stay in one array by
// position and only the positions move, so the passes write a position's
// bytes rather than sixteen a text, and the list sorted is the answer
// itself. Texts with the same eight-byte key (longer ones sharing them, or
// a text and the same text followed by zero bytes) stand next to each
// other, in position order, and are then ordered among themselves by their
// whole texts. A short list is sorted by comparisons, the passes' tables of
// counts costing more there.
template <class Position = std::size_t, class Key>
std::vector<Position> order_by_text(std::size_t n, Key key) {
  static_assert(std::is_unsigned_v<Position>);
  if (n > 0 && n - 1 > std::numeric_limits<Position>::max())
    throw std::length_error("too many texts for the positions asked to order them");
  const auto prefix_of = [](std::string_view text) {
    std::uint64_t prefix = 0;
    for (std::size_t b = 0; b < 8; ++b)
      prefix = (prefix << 8) | (b < text.size() ? static_cast<unsigned char>(text[b]) : 0u);
    return prefix;
  };
  std::vector<std::uint64_t> prefixes(n);
  for (std::size_t k = 0; k < n; ++k) prefixes[k] = prefix_of(key(k));
  std::vector<Position> order(n);
  std::iota(order.begin(), order.end(), Position{0});
  constexpr std::size_t kRadixFrom = 256;
  if (n < kRadixFrom) {
    std::sort(order.begin(), order.end(), [&](Position a, Position b) {
      if (prefixes[a] != prefixes[b]) return prefixes[a] < prefixes[b];
      if (int c = key(a).compare(key(b)); c != 0) return c < 0;
      return a < b;
    });
    return order;
  }
  // counts[d][v]: how many keys have byte value v at byte d (0 the lowest).
  std::vector<std::size_t> counts(8 * 256, 0);
  for (const std::uint64_t prefix : prefixes)
    for (unsigned d = 0; d < 8; ++d) ++counts[d * 256 + ((prefix >> (8 * d)) & 0xFF)];
  std::vector<Position> other(n);
  for (unsigned d = 0; d < 8; ++d) {
    std::size_t* count = &counts[d * 256];
    const unsigned shift = 8 * d;
    // A byte every key shares orders nothing.
    if (count[(prefixes[0] >> shift) & 0xFF] == n) continue;
    std::size_t at = 0;
    for (unsigned v = 0; v < 256; ++v) {
      const std::size_t c = count[v];
      count[v] = at;
      at += c;
    }
    for (const Position p : order) other[count[(prefixes[p] >> shift) & 0xFF]++] = p;
    order.swap(other);
  }
  // Position order among texts of one key, by their whole texts.
  const auto whole_text_less = [&](Position a, Position b) { return key(a) < key(b); };
  for (std::size_t from = 0; from < n;) {
    const std::uint64_t prefix = prefixes[order[from]];
    std::size_t to = from + 1;
    while (to < n && prefixes[order[to]] == prefix) ++to;
    if (to - from > 1) std::stable_sort(order.begin() + from, order.begin() + to, whole_text_less);
    from = to;
  }
  return order;
}

struct NoValue {};
using StringSet = StringTable<NoValue>;
template <class V>
using StringMap = StringTable<V>;

// Copies of strings in large blocks, alive as long as the arena; views of
// them never move. For keeping the identifiers of records that are read,
// checked and dropped one at a time, or (with a larger block limit) the texts
// written for hundreds of thousands of rows: blocks of a megabyte or more
// come straight from the kernel, on huge pages where it grants them.
class StringArena {
 public:
  explicit StringArena(std::size_t max_block = 64 * 1024) : max_block_(std::max(max_block, kFirstBlock)) {}
  StringArena(const StringArena&) = delete;
  StringArena& operator=(const StringArena&) = delete;
  ~StringArena() {
    for (const Block& b : blocks_) detail::free_zeroed(b.bytes, b.size);
  }

  std::string_view keep(std::string_view s) {
    if (s.empty()) return {};
    if (s.size() > max_block_ / 4) {
      char* at = allocate(s.size());
      std::memcpy(at, s.data(), s.size());
      return {at, s.size()};
    }
    if (left_ < s.size()) {
      // Blocks grow from small to large, so a tiny document costs little
      // and a huge one few allocations.
      block_ = block_ == 0 ? kFirstBlock : std::min(block_ * 2, max_block_);
      while (block_ < s.size()) block_ *= 2;
      next_ = allocate(block_);
      left_ = block_;
    }
    char* at = next_;
    std::memcpy(at, s.data(), s.size());
    next_ += s.size();
    left_ -= s.size();
    return {at, s.size()};
  }

 private:
  struct Block {
    char* bytes;
    std::size_t size;
  };
  char* allocate(std::size_t size) {
    blocks_.reserve(blocks_.size() + 1);  // so the push below cannot throw and leak the block
    char* bytes = static_cast<char*>(detail::allocate_zeroed(size));
    blocks_.push_back(Block{bytes, size});
    return bytes;
  }

  static constexpr std::size_t kFirstBlock = 256;
  std::size_t max_block_;
  std::size_t block_ = 0;
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace nomvik_data
