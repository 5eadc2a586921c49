#include "nomvik_data/string_set.hpp"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace nomvik_data::detail {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeFrom = std::size_t{1} << 20;

}  // namespace

void* allocate_slots(std::size_t bytes, std::size_t& allocated) {
  void* p = nullptr;
  if (bytes >= kHugeFrom) {
    // Whole huge pages, aligned to one, so the kernel can back the array
    // with them; where it declines, these are ordinary pages.
    allocated = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, allocated);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p) madvise(p, allocated, MADV_HUGEPAGE);
#endif
  } else {
    allocated = bytes;
    p = std::malloc(bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, allocated);
  return p;
}

void free_slots(void* p, std::size_t) noexcept { std::free(p); }

}  // namespace nomvik_data::detail
