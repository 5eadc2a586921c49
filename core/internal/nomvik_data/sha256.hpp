// SHA-256 (FIPS 180-4) used for content addressing.
//
// Sha256 objects are plain values: copy, move and use them from one thread at
// a time. The free functions keep no shared mutable state and are safe to call
// from any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nomvik_data {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental hasher. Feed bytes with update(), then call finish() once.
// After finish() the object must be reset() before it is fed again.
class Sha256 {
public:
    Sha256() noexcept { reset(); }

    // Restores the initial state; the object can then hash a new message.
    void reset() noexcept;

    // Appends len bytes. Whole 64-byte blocks are compressed directly from
    // `data`; only a trailing partial block is copied into the object.
    void update(const void* data, std::size_t len) noexcept;
    void update(std::string_view s) noexcept { update(s.data(), s.size()); }

    // Pads, compresses the final block(s) and returns the digest.
    Sha256Digest finish() noexcept;

private:
    std::uint32_t state_[8];
    std::uint64_t total_len_;       // bytes fed so far
    std::uint8_t buffer_[64];       // pending partial block
    std::size_t buffered_;          // bytes valid in buffer_
};

Sha256Digest sha256(std::string_view data) noexcept;

// Digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
std::string to_hex(const Sha256Digest& digest);

// True when the x86-64 SHA extensions are used for compression.
bool sha256_hardware_accelerated() noexcept;

namespace detail {

// Compression functions over `nblocks` consecutive 64-byte blocks. They are
// exposed so tests and benchmarks can compare the two paths directly.
void sha256_compress_portable(std::uint32_t state[8], const std::uint8_t* blocks,
                              std::size_t nblocks) noexcept;

// Only valid to call when cpu_has_sha_ni() is true. On builds without x86-64
// support it falls back to the portable function.
void sha256_compress_shani(std::uint32_t state[8], const std::uint8_t* blocks,
                           std::size_t nblocks) noexcept;

// Whether the CPU supports SHA, SSSE3 and SSE4.1 (always false off x86-64).
bool cpu_has_sha_ni() noexcept;

}  // namespace detail
}  // namespace nomvik_data
