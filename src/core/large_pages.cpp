/*
 * Narrows a buffer to its whole 2 MiB pages and advises the kernel on those, ignoring the result.
 */
#include "core/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace quarvell {

void advise_large_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  if (size < 2 * kLargePage) return;
  // The start rounds up and the end down, keeping neighbouring memory out: 5 MiB at address 3 MiB
  // gives 4 to 8 MiB.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLargePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace quarvell
