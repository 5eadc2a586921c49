// Throughput of the SHA-256 compression paths.
//
//   sha256_bench [MiB]   hash MiB mebibytes (default 256) in 1 MiB chunks
//   sha256_bench --file PATH [REPEATS]
//                        hash the whole file as one message (median of
//                        REPEATS, default 5) and its first 1024 bytes as one
//                        message (median over batches of 20,000), printing the
//                        digests so the caller can check the bytes were the
//                        ones it hashed itself
//
// Reports the portable and SHA-NI compression functions on their own and the
// streaming Sha256 class (which uses whichever path was selected at run time).

#include "nomvik_data/sha256.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace nomvik_data;

namespace {

constexpr std::size_t kChunk = std::size_t(1) << 20;

template <class F>
double mb_per_s(std::size_t total_chunks, F&& hash_chunk) {
    hash_chunk();  // warm caches and page in the buffer
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < total_chunks; ++i) hash_chunk();
    const auto t1 = std::chrono::steady_clock::now();
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    return double(total_chunks * kChunk) / 1e6 / secs;
}

template <class F>
double median_seconds(int repeats, F&& run) {
    std::vector<double> times;
    for (int k = 0; k < repeats; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// One-shot digests (the way a fingerprint uses the hasher) of the file and of
// its first KiB. Machine-readable lines: "<label> <seconds per digest> <hex>".
int hash_file(const char* path, int repeats) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (repeats < 1) repeats = 1;

    Sha256Digest whole{};
    const double t_whole = median_seconds(repeats, [&] { whole = sha256(bytes); });
    std::printf("whole %.9f %s\n", t_whole, to_hex(whole).c_str());

    const std::string_view kib = std::string_view(bytes).substr(0, 1024);
    constexpr int kBatch = 20000;
    Sha256Digest small{};
    unsigned sink = 0;
    const double t_batch = median_seconds(repeats, [&] {
        for (int k = 0; k < kBatch; ++k) {
            small = sha256(kib);
            sink += small[k & 31];
        }
    });
    std::printf("kib %.12f %s\n", t_batch / kBatch, to_hex(small).c_str());
    std::printf("path %s %u\n", sha256_hardware_accelerated() ? "SHA-NI" : "portable", sink & 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--file") == 0)
        return hash_file(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);

    std::size_t mib = 256;
    if (argc > 1) mib = std::strtoull(argv[1], nullptr, 10);
    if (mib == 0) mib = 1;

    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& b : buf) {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        b = std::uint8_t(x);
    }

    std::uint32_t state[8] = {};
    std::printf("hashing %zu MiB in 1 MiB chunks\n", mib);

    const double portable = mb_per_s(mib, [&] {
        detail::sha256_compress_portable(state, buf.data(), kChunk / 64);
    });
    std::printf("portable compress : %8.1f MB/s\n", portable);

    if (detail::cpu_has_sha_ni()) {
        const double shani = mb_per_s(mib, [&] {
            detail::sha256_compress_shani(state, buf.data(), kChunk / 64);
        });
        std::printf("SHA-NI compress   : %8.1f MB/s\n", shani);
    } else {
        std::printf("SHA-NI compress   : unavailable on this CPU\n");
    }

    Sha256 h;
    const double streaming = mb_per_s(mib, [&] { h.update(buf.data(), buf.size()); });
    const auto digest = h.finish();
    std::printf("Sha256::update    : %8.1f MB/s (%s path)\n", streaming,
                sha256_hardware_accelerated() ? "SHA-NI" : "portable");

    // Print something derived from the results so the work cannot be elided.
    std::printf("check: %08x %02x\n", unsigned(state[0]), unsigned(digest[0]));
    return 0;
}
