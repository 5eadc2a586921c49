// SHA-256 with a portable compression function and, on x86-64, one built on
// the SHA extensions. The choice is made once, on first use, from CPUID.

#include "nomvik_data/sha256.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
// Setting this to 1 compiles the SHA-extension compression function and the CPUID probe; otherwise
// the same two names fall back to the portable code further down.
#define NOMVIK_SHA256_X86 1
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
// MSVC emits any intrinsic without per-function target flags.
#define NOMVIK_SHA_TARGET
#define NOMVIK_ALWAYS_INLINE __forceinline
#else
#include <cpuid.h>
// Only these functions get the SHA/SSE4.1 instruction sets, so the library as a
// whole still runs on CPUs without them.
#define NOMVIK_SHA_TARGET __attribute__((target("sha,sse4.1")))
// Forces each shani_group body to be expanded inside shani_block, so the sixteen groups become one
// straight-line sequence in sha256_compress_shani.
#define NOMVIK_ALWAYS_INLINE inline __attribute__((always_inline))
#endif
#else
#define NOMVIK_SHA256_X86 0
#endif

namespace nomvik_data {
namespace {

// The SHA-256 initial hash state, copied into state_ by reset before any data is hashed.
constexpr std::uint32_t kInit[8] = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};

// The 64 SHA-256 round constants; alignas(16) is required because shani_group reads four at a time
// with _mm_load_si128, an aligned load.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u,
    0x923f82a4u, 0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u,
    0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u,
    0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u,
    0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u,
    0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au,
    0x5b9cca4fu, 0x682e6ff3u, 0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u,
    0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// Every call passes a constant between 2 and 25, so neither shift reaches 32.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Compilers turn this pattern into a single load + bswap.
inline std::uint32_t load_be32(const std::uint8_t* p) {
    // Example: bytes 01 02 03 04 give 0x01020304, the first byte landing in the most significant
    // position.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
           (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Inverse of load_be32; finish uses it to write each state word into the digest most significant
// byte first.
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

using CompressFn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t) noexcept;

// The SHA-extension path is taken only when cpu_has_sha_ni reports SSSE3, SSE4.1 and SHA together;
// non-x86 builds always get the portable function.
CompressFn select_compress() noexcept {
#if NOMVIK_SHA256_X86
    if (detail::cpu_has_sha_ni()) return &detail::sha256_compress_shani;
#endif
    return &detail::sha256_compress_portable;
}

// Resolved on first use; a function-local static keeps this safe both across
// threads and for callers running during static initialisation.
CompressFn compress_fn() noexcept {
    // select_compress runs once, so CPUID is queried at most once per process.
    static const CompressFn fn = select_compress();
    return fn;
}

#if NOMVIK_SHA256_X86

// One group of four rounds. G selects the round constants and which of the
// four rolling message registers holds W[4G..4G+3]; the schedule for later
// groups is advanced in between the two rnds2 steps, where it overlaps with
// the round latency.
template <int G>
NOMVIK_SHA_TARGET NOMVIK_ALWAYS_INLINE void shani_group(__m128i& abef, __m128i& cdgh,
                                                        __m128i (&w)[4],
                                                        const std::uint8_t* block,
                                                        __m128i bswap_mask) {
    // w is a ring of four registers; for G = 5, cur = 1 holds W[20..23], prev = 0 holds W[16..19],
    // and next = 2 still holds W[8..11] with msg1 already applied.
    constexpr int cur = G % 4;
    constexpr int next = (G + 1) % 4;
    constexpr int prev = (G + 3) % 4;

    // Only groups 0 to 3 read the block, byte-swapping each 16 bytes into big-endian words; groups
    // 4 to 15 use words the schedule has computed.
    if constexpr (G < 4) {
        w[cur] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * G)), bswap_mask);
    }
    // Each rnds2 uses the low two lanes of W+K, so this sum feeds two rounds now and two more
    // after the 0x0E shuffle.
    __m128i msg = _mm_add_epi32(
        w[cur], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * G)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
    // Groups 3 to 14 produce W for groups 4 to 15; group 15 needs no further words.
    if constexpr (G >= 3 && G <= 14) {
        // W[4(G+1)..] = msg2(msg1(W[4(G-3)..], W[4(G-2)..]) + W[4G-3..4G], W[4G..])
        __m128i shifted = _mm_alignr_epi8(w[cur], w[prev], 4);
        // w[next] must already hold msg1 output, applied two groups earlier by the step at the end
        // of this function; shifted supplies the W[t-7] term.
        w[next] = _mm_sha256msg2_epu32(_mm_add_epi32(w[next], shifted), w[cur]);
    }
    // Moves lanes 2 and 3 into lanes 0 and 1 for the second pair of rounds.
    msg = _mm_shuffle_epi32(msg, 0x0E);
    // The two state registers swap roles between calls, so after both rnds2 steps abef and cdgh
    // again hold ABEF and CDGH.
    abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
    // msg1 starts the schedule for the words that group G+3 will use; G stops at 12 because group
    // 14 is the last to finish one.
    if constexpr (G >= 1 && G <= 12) {
        w[prev] = _mm_sha256msg1_epu32(w[prev], w[cur]);
    }
}

template <int... G>
NOMVIK_SHA_TARGET NOMVIK_ALWAYS_INLINE void shani_block(__m128i& abef, __m128i& cdgh,
                                                        const std::uint8_t* block,
                                                        __m128i bswap_mask) {
    // Left uninitialised: the comma fold runs groups 0 to 15 in order, and each slot is loaded in
    // groups 0 to 3 before any read.
    __m128i w[4];
    (shani_group<G>(abef, cdgh, w, block, bswap_mask), ...);
}

#endif  // NOMVIK_SHA256_X86

}  // namespace

namespace detail {

// Copies the state into locals, runs all nblocks 64-byte blocks, then writes it back once; with
// nblocks zero the state is left unchanged.
void sha256_compress_portable(std::uint32_t state[8], const std::uint8_t* blocks,
                              std::size_t nblocks) noexcept {
    std::uint32_t v[8];
    std::memcpy(v, state, sizeof(v));

    for (; nblocks != 0; --nblocks, blocks += 64) {
        // 16-word ring for the message schedule: W[t] lives in w[t & 15].
        std::uint32_t w[16];
        for (int t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);

        std::uint32_t a = v[0], b = v[1], c = v[2], d = v[3];
        std::uint32_t e = v[4], f = v[5], g = v[6], h = v[7];

        // Rounds are written out eight at a time with the working variables
        // renamed instead of shifted, so no register moves are needed.
#define NOMVIK_ROUND(a, b, c, d, e, f, g, h, k, wt)                               \
    do {                                                                        \
        const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +  \
                                 (g ^ (e & (f ^ g))) + (k) + (wt);              \
        d += t1;                                                                \
        h = t1 + (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) +                     \
            ((a & b) | (c & (a | b)));                                          \
    } while (0)
// W[i-16] shares slot i&15 with W[i], so the in-place add supplies that term; for i = 16 it
// updates slot 0 from slots 1, 9 and 14.
#define NOMVIK_EXPAND(i)                                                        \
    (w[(i) & 15] += (rotr(w[((i) - 15) & 15], 7) ^ rotr(w[((i) - 15) & 15], 18) ^ \
                     (w[((i) - 15) & 15] >> 3)) +                               \
                    w[((i) - 7) & 15] +                                         \
                    (rotr(w[((i) - 2) & 15], 17) ^ rotr(w[((i) - 2) & 15], 19) ^  \
                     (w[((i) - 2) & 15] >> 10)))
// The argument list rotates one place per round, so after eight rounds the names line up again;
// the round count must stay a multiple of eight.
#define NOMVIK_EIGHT(t, W)                                                      \
    NOMVIK_ROUND(a, b, c, d, e, f, g, h, kRound[(t) + 0], W((t) + 0));          \
    NOMVIK_ROUND(h, a, b, c, d, e, f, g, kRound[(t) + 1], W((t) + 1));          \
    NOMVIK_ROUND(g, h, a, b, c, d, e, f, kRound[(t) + 2], W((t) + 2));          \
    NOMVIK_ROUND(f, g, h, a, b, c, d, e, kRound[(t) + 3], W((t) + 3));          \
    NOMVIK_ROUND(e, f, g, h, a, b, c, d, kRound[(t) + 4], W((t) + 4));          \
    NOMVIK_ROUND(d, e, f, g, h, a, b, c, kRound[(t) + 5], W((t) + 5));          \
    NOMVIK_ROUND(c, d, e, f, g, h, a, b, kRound[(t) + 6], W((t) + 6));          \
    NOMVIK_ROUND(b, c, d, e, f, g, h, a, kRound[(t) + 7], W((t) + 7))
#define NOMVIK_LOADED(i) w[(i) & 15]

        // Rounds 0 to 15 take the loaded words directly; rounds 16 to 63 expand the schedule in
        // place.
        NOMVIK_EIGHT(0, NOMVIK_LOADED);
        NOMVIK_EIGHT(8, NOMVIK_LOADED);
        NOMVIK_EIGHT(16, NOMVIK_EXPAND);
        NOMVIK_EIGHT(24, NOMVIK_EXPAND);
        NOMVIK_EIGHT(32, NOMVIK_EXPAND);
        NOMVIK_EIGHT(40, NOMVIK_EXPAND);
        NOMVIK_EIGHT(48, NOMVIK_EXPAND);
        NOMVIK_EIGHT(56, NOMVIK_EXPAND);

#undef NOMVIK_LOADED
#undef NOMVIK_EIGHT
#undef NOMVIK_EXPAND
#undef NOMVIK_ROUND

        // Feed-forward: the block's output is added onto the state it started from.
        v[0] += a; v[1] += b; v[2] += c; v[3] += d;
        v[4] += e; v[5] += f; v[6] += g; v[7] += h;
    }

    std::memcpy(state, v, sizeof(v));
}

#if NOMVIK_SHA256_X86

NOMVIK_SHA_TARGET
void sha256_compress_shani(std::uint32_t state[8], const std::uint8_t* blocks,
                           std::size_t nblocks) noexcept {
    // The rnds2 instruction wants the working variables split as ABEF / CDGH.
    const __m128i bswap_mask =
        _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The state is stored a first; in lanes counted from the low end, dcba holds (a,b,c,d) and
    // hgfe holds (e,f,g,h).
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // 0xB1 swaps adjacent lane pairs, giving lanes (b,a,d,c); 0x1B reverses all four, giving
    // (h,g,f,e).
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    // Taking the high half of efgh and the low half of cdab gives lanes (f,e,b,a); the blend keeps
    // (h,g) and takes (d,c) from cdab.
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; nblocks != 0; --nblocks, blocks += 64) {
        // Kept for the feed-forward addition after the block's 64 rounds.
        const __m128i abef_in = abef;
        const __m128i cdgh_in = cdgh;
        shani_block<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>(
            abef, cdgh, blocks, bswap_mask);
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    // Undoes the packing done before the loop so state again holds a to h in order.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

bool cpu_has_sha_ni() noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    int regs[4];
    __cpuid(regs, 0);
    // Without leaf 7 there is no SHA feature bit to read, so the answer is false.
    if (regs[0] < 7) return false;
    __cpuid(regs, 1);
    const unsigned ecx1 = static_cast<unsigned>(regs[2]);
    __cpuidex(regs, 7, 0);
    const unsigned ebx7 = static_cast<unsigned>(regs[1]);
#else
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const unsigned ecx1 = ecx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const unsigned ebx7 = ebx;
#endif
    // ECX bits 9 and 19 of leaf 1 and EBX bit 29 of leaf 7 report SSSE3, SSE4.1 and SHA; the
    // shuffles and blends need the first two.
    const bool ssse3 = (ecx1 >> 9) & 1u;
    const bool sse41 = (ecx1 >> 19) & 1u;
    const bool sha = (ebx7 >> 29) & 1u;
    return ssse3 && sse41 && sha;
}

#else  // !NOMVIK_SHA256_X86

// Without x86 the name forwards to the portable function, which select_compress already picks.
void sha256_compress_shani(std::uint32_t state[8], const std::uint8_t* blocks,
                           std::size_t nblocks) noexcept {
    sha256_compress_portable(state, blocks, nblocks);
}

bool cpu_has_sha_ni() noexcept { return false; }

#endif  // NOMVIK_SHA256_X86

}  // namespace detail

void Sha256::reset() noexcept {
    std::memcpy(state_, kInit, sizeof(state_));
    total_len_ = 0;
    buffered_ = 0;
}

// Bytes are first topped up into the buffered partial block, then whole blocks go straight from
// the caller, then any remainder under 64 bytes is buffered.
void Sha256::update(const void* data, std::size_t len) noexcept {
    if (len == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(data);
    total_len_ += len;
    const CompressFn compress = compress_fn();

    if (buffered_ != 0) {
        const std::size_t take = len < 64 - buffered_ ? len : 64 - buffered_;
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        len -= take;
        // The partial block is still short, so nothing is compressed yet and total_len_ already
        // counts the bytes.
        if (buffered_ < 64) return;
        compress(state_, buffer_, 1);
        buffered_ = 0;
    }

    // Whole blocks straight from the caller's memory, in a single call.
    const std::size_t nblocks = len / 64;
    if (nblocks != 0) {
        compress(state_, p, nblocks);
        p += nblocks * 64;
        len -= nblocks * 64;
    }

    if (len != 0) {
        std::memcpy(buffer_, p, len);
        buffered_ = len;
    }
}

// Example: 55 buffered bytes plus nine bytes of padding fit one block; 56 need two blocks, with
// the bit count ending at byte 127.
Sha256Digest Sha256::finish() noexcept {
    const std::uint64_t bit_len = total_len_ * 8;
    const CompressFn compress = compress_fn();

    // 0x80 terminator, zero fill, then the 64-bit big-endian bit count; this
    // spills into a second block when fewer than 9 bytes are left.
    std::uint8_t tail[128] = {};
    std::memcpy(tail, buffer_, buffered_);
    // buffered_ is at most 63 here, so the terminator always lands inside tail.
    tail[buffered_] = 0x80;
    const std::size_t tail_len = buffered_ + 9 <= 64 ? 64 : 128;
    for (int i = 0; i < 8; ++i) {
        // The bit count goes in the last eight bytes of the final block, least significant byte
        // last.
        tail[tail_len - 1 - i] = static_cast<std::uint8_t>(bit_len >> (8 * i));
    }
    compress(state_, tail, tail_len / 64);

    Sha256Digest out;
    for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state_[i]);
    return out;
}

Sha256Digest sha256(std::string_view data) noexcept {
    Sha256 h;
    h.update(data);
    return h.finish();
}

std::string to_hex(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Two hex digits per digest byte, high nibble first.
    std::string out(64, '\0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

bool sha256_hardware_accelerated() noexcept {
    // The portable function is the only non-accelerated choice, so any other selected pointer
    // means the SHA extensions are in use.
    return compress_fn() != &detail::sha256_compress_portable;
}

}  // namespace nomvik_data
