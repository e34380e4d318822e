// HeapWarmup: blocks taken from the heap and their pages written on a helper thread.
#include "heap_warmup.h"

#include <algorithm>
#include <new>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace qln::cli {
namespace {

// Below the heap's limit for blocks it serves itself (process_heap.cpp):
// larger ones would be mapped apart and given back to the system when freed.
constexpr std::size_t kBlockBytes = std::size_t{16} << 20;
// At most this much is made ready: a header may claim far more than the
// file holds, and past a 4096 x 4096 picture the read dwarfs the faults.
constexpr std::size_t kMostBytes = std::size_t{64} << 20;
constexpr std::size_t kPage = 4096;

// Whether another processor is there to do the work.
bool several_processors() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
#else
  return std::thread::hardware_concurrency() > 1;
#endif
}

// As the codec's teams do with theirs: a new thread would first wait on this
// busy processor for the system to move it, so it is sent off it at once.
void start_elsewhere(std::thread& thread) {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  const int here = sched_getcpu();
  if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &allowed)) return;
  cpu_set_t others = allowed;
  CPU_CLR(here, &others);
  if (pthread_setaffinity_np(thread.native_handle(), sizeof others, &others) == 0) {
    pthread_setaffinity_np(thread.native_handle(), sizeof allowed, &allowed);
  }
#else
  (void)thread;
#endif
}

// One byte of every page written: the system then has the page in place.
// The stores go through a volatile pointer, as nothing ever reads them.
void touch_pages(void* block, std::size_t size) {
  volatile unsigned char* bytes = static_cast<unsigned char*>(block);
  for (std::size_t at = 0; at < size; at += kPage) bytes[at] = 0;
}

}  // namespace

void HeapWarmup::start(std::size_t bytes) {
  if (bytes == 0 || helper_.joinable() || !several_processors()) return;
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
