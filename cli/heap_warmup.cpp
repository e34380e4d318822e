// HeapWarmup: blocks taken from the heap and their pages written on a helper thread.
#include "heap_warmup.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "threads/processors.h"
#include "threads/thread_start.h"

namespace qln::cli {
namespace {

// Below the heap's limit for blocks it serves itself (process_heap.cpp):
// larger ones would be mapped apart and given back to the system when freed.
constexpr std::size_t kBlockBytes = std::size_t{16} << 20;
// At most this much is made ready: a header may claim far more than the
// file holds, and past a 4096 x 4096 picture the read dwarfs the faults.
constexpr std::size_t kMostBytes = std::size_t{64} << 20;
constexpr std::size_t kPage = 4096;

// One byte of every page written: the system then has the page in place.
// The stores go through a volatile pointer, as nothing ever reads them.
void touch_pages(void* block, std::size_t size) {
  volatile unsigned char* bytes = static_cast<unsigned char*>(block);
  for (std::size_t at = 0; at < size; at += kPage) bytes[at] = 0;
}

}  // namespace

void HeapWarmup::start(std::size_t bytes) {
  if (bytes == 0 || helper_.joinable() || usable_processors() < 2) return;
  bytes = std::min(bytes, kMostBytes);
  try {
    blocks_.reserve((bytes + kBlockBytes - 1) / kBlockBytes);
    while (bytes > 0) {
      const std::size_t size = std::min(bytes, kBlockBytes);
      void* block = std::malloc(size);
      if (block == nullptr) break;
      blocks_.push_back(Block{std::unique_ptr<void, Free>(block), size});
      bytes -= size;
    }
    if (blocks_.empty()) return;
    helper_ = std::thread([this] {
      for (const Block& block : blocks_) touch_pages(block.bytes.get(), block.size);
    });
    start_elsewhere(helper_);
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
  }
  if (!helper_.joinable()) blocks_.clear();
}

void HeapWarmup::finish() {
  if (helper_.joinable()) helper_.join();
  blocks_.clear();
}

}  // namespace qln::cli
