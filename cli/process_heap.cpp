// set_up_heap: this process's heap keeps its freed blocks and is backed by huge pages.
#include "process_heap.h"

// Any C library header says whether it is glibc.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qln::cli {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The heap grows by at least this much at a time, past what a block needs.
constexpr std::size_t kHeapStep = 64 * kMiB;
constexpr std::uintptr_t kHugePage = 2 * kMiB;

std::uintptr_t heap_end() { return reinterpret_cast<std::uintptr_t>(sbrk(0)); }

}  // namespace

void set_up_heap() {
  // Every block up to the C library's largest setting comes from the heap,
  // and what is freed at its top is kept: a plane freed and another made
  // reuse pages already faulted in. A process lives for one command or one
  // batch, and gives everything back when it ends.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(32 * kMiB));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kHeapStep));
  mallopt(M_TOP_PAD, static_cast<int>(kHeapStep));
  // A first block larger than the heap's free top grows the heap by the
  // step; the stretch gained, untouched yet, is advised for huge pages.
  const std::uintptr_t before = heap_end();
  // Volatile: a block freed unused may otherwise never be asked for.
  void* volatile block = std::malloc(kMiB);
  const std::uintptr_t after = heap_end();
  std::free(block);
  const std::uintptr_t start = (before + kHugePage - 1) & ~(kHugePage - 1);
  if (block != nullptr && after > start) {
    madvise(reinterpret_cast<void*>(start), after - start, MADV_HUGEPAGE);
  }
}
#else
void set_up_heap() {}
#endif

}  // namespace qln::cli
