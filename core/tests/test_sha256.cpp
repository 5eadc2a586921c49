// Tests for the SHA-256 implementation.
//
//   test_sha256              run the checks, print "X passed, Y failed"
//   test_sha256 --hex FILE   print the hex digest of FILE's bytes (used by the
//                            Python side to cross-check against hashlib)

#include "nomvik_data/sha256.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace nomvik_data;

namespace {

int g_passed = 0;
int g_failed = 0;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (cond) {                                                              \
            ++g_passed;                                                          \
        } else {                                                                 \
            ++g_failed;                                                          \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, \
                         #cond);                                                 \
        }                                                                        \
    } while (0)

// Like CHECK(a == b) for strings, but shows both values and a context label.
#define CHECK_STR(ctx, got, want)                                                \
    do {                                                                         \
        const std::string got_ = (got);                                          \
        const std::string want_ = (want);                                        \
        if (got_ == want_) {                                                     \
            ++g_passed;                                                          \
        } else {                                                                 \
            ++g_failed;                                                          \
            std::fprintf(stderr, "%s:%d: %s: got %s, want %s\n", __FILE__,       \
                         __LINE__, std::string(ctx).c_str(), got_.c_str(),       \
                         want_.c_str());                                         \
        }                                                                        \
    } while (0)

using CompressFn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t) noexcept;

// Whole-message hash built directly on a compression function, with padding
// done here rather than by Sha256::finish(). Lets each compression path be
// checked against known digests independently of the streaming class.
std::string hash_with(CompressFn compress, std::string_view msg) {
    std::uint32_t st[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                           0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    std::vector<std::uint8_t> padded(msg.begin(), msg.end());
    padded.push_back(0x80);
    while (padded.size() % 64 != 56) padded.push_back(0);
    const std::uint64_t bits = std::uint64_t(msg.size()) * 8;
    for (int i = 7; i >= 0; --i) padded.push_back(std::uint8_t(bits >> (8 * i)));
    compress(st, padded.data(), padded.size() / 64);
    Sha256Digest d;
    for (int i = 0; i < 8; ++i) {
        d[4 * i] = std::uint8_t(st[i] >> 24);
        d[4 * i + 1] = std::uint8_t(st[i] >> 16);
        d[4 * i + 2] = std::uint8_t(st[i] >> 8);
        d[4 * i + 3] = std::uint8_t(st[i]);
    }
    return to_hex(d);
}

// Feeds msg in random-sized pieces, mixing tiny pieces (which exercise the
// partial-block buffer) with multi-block ones (which take the direct path),
// and alternating between the two update overloads.
std::string hash_chunked(std::string_view msg, std::mt19937_64& rng) {
    Sha256 h;
    std::size_t pos = 0;
    bool use_view = false;
    while (pos < msg.size()) {
        std::size_t n;
        switch (rng() % 4) {
            case 0: n = rng() % 8; break;            // includes empty updates
            case 1: n = rng() % 65; break;
            case 2: n = 64 * (1 + rng() % 4); break;  // exact multiples of a block
            default: n = rng() % 5000; break;
        }
        if (n > msg.size() - pos) n = msg.size() - pos;
        if (use_view) {
            h.update(msg.substr(pos, n));
        } else {
            h.update(msg.data() + pos, n);
        }
        use_view = !use_view;
        pos += n;
    }
    return to_hex(h.finish());
}

std::string hash_bytewise(std::string_view msg) {
    Sha256 h;
    for (char c : msg) h.update(&c, 1);
    return to_hex(h.finish());
}

// Runs every way of hashing `msg` we have and compares each to `want`.
void check_all_paths(const std::string& label, std::string_view msg, const char* want,
                     std::mt19937_64& rng) {
    CHECK_STR(label + " sha256_hex", sha256_hex(msg), want);

    Sha256 one;
    one.update(msg);
    CHECK_STR(label + " single update", to_hex(one.finish()), want);

    for (int round = 0; round < 4; ++round) {
        CHECK_STR(label + " chunked", hash_chunked(msg, rng), want);
    }
    if (msg.size() <= 5000) {
        CHECK_STR(label + " bytewise", hash_bytewise(msg), want);
    }

    CHECK_STR(label + " portable compress",
              hash_with(&detail::sha256_compress_portable, msg), want);
    if (detail::cpu_has_sha_ni()) {
        CHECK_STR(label + " sha-ni compress", hash_with(&detail::sha256_compress_shani, msg),
                  want);
    }
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 31 + 7) & 0xff);
    return s;
}

void test_standard_vectors(std::mt19937_64& rng) {
    struct Case {
        const char* name;
        std::string msg;
        const char* digest;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448-bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896-bit",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) check_all_paths(c.name, c.msg, c.digest, rng);
}

// Lengths around the padding boundaries: 55 is the longest message whose
// padding fits in one block, 56..63 force a second padding block, and 64/128
// leave the buffer empty at finish(). Digests come from an independent
// implementation.
void test_boundary_lengths(std::mt19937_64& rng) {
    struct Case {
        std::size_t len;
        const char* digest;
    };
    const Case cases[] = {
        {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {1, "ca358758f6d27e6cf45272937977a748fd88391db679ceda7dc7bf1f005ee879"},
        {3, "647674a296197442f518bcca323ec605dd8d098b2d4f22ee1fdcdd2bb753a189"},
        {55, "8aa994584139d128848eeebc4e815639ba5ab6e6e39574195a63ac4f14f7c43b"},
        {56, "ad574708f75c044c9b85de64cb568ee7711ff4f36448c6242f053ba8f6cc2b63"},
        {57, "5b46e502092be01b1100193e089fdda95638c12e19a1d24f308eb2c3d3ae849d"},
        {63, "280ed3e8ff1df845b2e7dfe6ac6cee817bef20e783cc65abc41b818b4d2fe076"},
        {64, "c6ab9724ade5b6a7a1edfffb12f3aa9181351355af8fd08c919952ad211339dd"},
        {65, "788367c73c7ddf4c53f65e68cc0d943e6227ab55b0e78ba63ace822b1c6301c0"},
        {111, "dd1413178fb627f9abbc041ffe39c44aa7aaa0e2e6d2ca5c4528ac7073a2da45"},
        {112, "a65c92dac124062d0ab951a42773cb04fc98d1d4bf8897b176f8cff3509d379e"},
        {119, "3d610547d68216dedf7435a4fb6260353911f6b3fd3f18805ddb8be285d726fe"},
        {120, "1f80156a804cb7862ad113e8200e9d74499723e7c7854d5f48776d3148e09656"},
        {127, "192409cd280e14b743642ad1343fbd3e82d9305de72c078117745a679210cc3d"},
        {128, "cc548ca2dec1f6fe4f58b2e27aa9c7521607df1130d140b55a4dad0665302356"},
        {129, "81e89a7b2911aaa7795f9e3d4910cb47d6cd2b00d83b8399481527261a1a7519"},
        {191, "2a30958d124d569d0a4832c608c772181557edbae684ff368be6592d3bf500c7"},
        {192, "6e3a9b4ecba7af3a46e4f5c90fe02c99b5715144444b38049a42ac8313b30346"},
        {1000, "5097e7d587352f5097062ae679f37bda5802d9f875aba14c8cb4d1a188ada179"},
        {4097, "bb37fb3430fb3bc003f70512ee0189aec84b029b221885c8f16280d1b935483e"},
    };
    for (const Case& c : cases) {
        const std::string msg = pattern(c.len);
        check_all_paths("pattern len " + std::to_string(c.len), msg, c.digest, rng);
    }
}

// The SHA-NI path must produce bit-identical states to the portable one for
// any starting state, block count and input alignment.
void test_compress_paths_agree(std::mt19937_64& rng) {
    if (!detail::cpu_has_sha_ni()) {
        std::printf("compress paths agree: skipped (CPU has no SHA-NI)\n");
        return;
    }
    std::vector<std::size_t> counts;
    for (std::size_t n = 0; n <= 40; ++n) counts.push_back(n);
    for (std::size_t n : {63, 64, 65, 255, 1000, 4096}) counts.push_back(n);

    std::vector<std::uint8_t> buf(4096 * 64 + 16);
    int mismatches = 0;
    for (std::size_t nblocks : counts) {
        for (int trial = 0; trial < 3; ++trial) {
            const std::size_t offset = rng() % 16;  // misaligned loads too
            for (std::size_t i = 0; i < nblocks * 64; ++i) {
                buf[offset + i] = std::uint8_t(rng());
            }
            std::uint32_t a[8], b[8];
            for (int i = 0; i < 8; ++i) a[i] = b[i] = std::uint32_t(rng());
            detail::sha256_compress_portable(a, buf.data() + offset, nblocks);
            detail::sha256_compress_shani(b, buf.data() + offset, nblocks);
            if (std::memcmp(a, b, sizeof a) != 0) {
                ++mismatches;
                std::fprintf(stderr, "compress mismatch: nblocks=%zu offset=%zu\n", nblocks,
                             offset);
            }
        }
    }
    CHECK(mismatches == 0);

    // Whole-message digests over random lengths through both paths.
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t len = rng() % 3000;
        std::string msg(len, '\0');
        for (char& ch : msg) ch = char(rng());
        CHECK_STR("random len " + std::to_string(len),
                  hash_with(&detail::sha256_compress_shani, msg),
                  hash_with(&detail::sha256_compress_portable, msg));
    }
}

void test_reset_copy_and_empty_updates() {
    const std::string want_abc =
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string want_empty =
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

    // reset() after finish() makes the object usable again.
    Sha256 h;
    h.update("some earlier message that spans more than one block, "
             "so the state has really moved away from the initial values");
    h.finish();
    h.reset();
    h.update("abc");
    CHECK_STR("reset after finish", to_hex(h.finish()), want_abc);

    // reset() mid-stream drops both the state and the buffered tail.
    h.reset();
    h.update(pattern(100));
    h.reset();
    CHECK_STR("reset mid-stream", to_hex(h.finish()), want_empty);

    // Empty updates, including a null pointer with zero length, change nothing.
    h.reset();
    h.update(nullptr, 0);
    h.update("ab");
    h.update(std::string_view{});
    h.update("c");
    CHECK_STR("empty updates", to_hex(h.finish()), want_abc);

    // Copies are independent values: a copy taken mid-stream, including a
    // buffered partial block, continues on its own.
    const std::string msg = pattern(300);
    Sha256 first;
    first.update(msg.substr(0, 150));
    Sha256 second = first;
    first.update(msg.substr(150));
    second.update("x");
    CHECK_STR("copy original", to_hex(first.finish()), sha256_hex(msg));
    CHECK_STR("copy diverged", to_hex(second.finish()), sha256_hex(msg.substr(0, 150) + "x"));
}

void test_hex_and_dispatch() {
    Sha256Digest d;
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::uint8_t(i * 8 + 0x0a);
    CHECK_STR("to_hex", to_hex(d),
              "0a121a222a323a424a525a626a727a828a929aa2aab2bac2cad2dae2eaf2fa02");
    const auto raw = sha256("abc");
    CHECK(raw[0] == 0xba && raw[31] == 0xad);
    CHECK(sha256_hex("abc") == to_hex(raw));

    CHECK(sha256_hardware_accelerated() == detail::cpu_has_sha_ni());
#if !(defined(__x86_64__) || defined(_M_X64))
    CHECK(!detail::cpu_has_sha_ni());
#endif
}

// 2^29 + 5 bytes makes the bit count exceed 32 bits, catching a length field
// that is truncated or stored in the wrong byte order. Only worth the time
// with the fast path; the length handling is shared by both paths.
void test_bit_length_over_32_bits() {
    if (!sha256_hardware_accelerated()) {
        std::printf("bit length over 32 bits: skipped (portable path only)\n");
        return;
    }
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    Sha256 h;
    for (int i = 0; i < 512; ++i) h.update(zeros.data(), zeros.size());
    h.update(zeros.data(), 5);
    CHECK_STR("2^29+5 zero bytes", to_hex(h.finish()),
              "067afeb284bda066154edc29030dbfdb883432345edbb83b37c54f87fb33931e");
}

int hex_file(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "test_sha256: cannot open %s\n", path);
        return 2;
    }
    Sha256 h;
    std::vector<char> buf(1 << 20);
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) h.update(buf.data(), n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "test_sha256: error reading %s\n", path);
        return 2;
    }
    std::printf("%s\n", to_hex(h.finish()).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--hex") == 0) {
        if (argc != 3) {
            std::fprintf(stderr, "usage: %s --hex FILE\n", argv[0]);
            return 2;
        }
        return hex_file(argv[2]);
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--hex FILE]\n", argv[0]);
        return 2;
    }

    std::printf("sha256 path: %s\n",
                sha256_hardware_accelerated() ? "SHA-NI" : "portable");
    std::mt19937_64 rng(0x5eed5a256ull);
    test_standard_vectors(rng);
    test_boundary_lengths(rng);
    test_compress_paths_agree(rng);
    test_reset_copy_and_empty_updates();
    test_hex_and_dispatch();
    test_bit_length_over_32_bits();

    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
