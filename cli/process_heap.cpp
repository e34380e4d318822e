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
constexpr std::uintptr_t kPage = 4096;

// The block that holds the heap's bytes below the first huge page's
// boundary: never used, so never touched, and never freed.
void* boundary_block = nullptr;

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
  // A page touched in a 2 MiB stretch before the advice keeps the whole
  // stretch in small pages. So one block, larger than the heap's free top,
  // takes the bytes from that top up to a page short of a huge page's
  // boundary: the heap grows by the step, and the library writes its
  // bookkeeping below the boundary only. What lies past it is advised
  // before anything is written there, and the next blocks start at it.
  const std::uintptr_t end = heap_end();
  const std::uintptr_t top = end - mallinfo2().keepcost;
  std::uintptr_t boundary = (top + kPage + kHugePage - 1) & ~(kHugePage - 1);
  if (boundary - kPage - top <= end - top) boundary += kHugePage;
  boundary_block = std::malloc(boundary - kPage - top);
  const std::uintptr_t grown = heap_end();
  if (boundary_block != nullptr && grown > boundary) {
    madvise(reinterpret_cast<void*>(boundary), grown - boundary, MADV_HUGEPAGE);
  }
}
#else
void set_up_heap() {}
#endif

}  // namespace qln::cli
