#include "nomvik_data/string_set.hpp"

#include <cstdlib>
#include <cstring>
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
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kHugeFrom) {
    // Mapped straight from the kernel: zeroed already, and in whole huge
    // pages so the kernel can back the array with them (where it declines,
    // these are ordinary pages).
    allocated = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = mmap(nullptr, allocated, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, allocated, MADV_HUGEPAGE);
    return p;
  }
#endif
  allocated = bytes;
  void* p = std::calloc(bytes, 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_slots(void* p, std::size_t allocated) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (allocated >= kHugeFrom) {
    munmap(p, allocated);
    return;
  }
#endif
  std::free(p);
}

}  // namespace nomvik_data::detail
