// HeapWarmup: the encoder's heap faulted in by a helper thread while this one reads the picture.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace qln::cli {

// Reading a large picture keeps one processor busy while the others wait,
// and afterwards every page the encoder first writes costs the system a
// page fault, a huge page's clearing for most of the picture's planes. So
// once the picture's size is known, start(bytes) takes blocks of that many
// bytes (64 MiB at most) from the heap and has a helper thread write one
// byte of each page; finish(), after the read, waits for it and gives the
// blocks back, and the encoder's planes and tables are then made in pages
// already there (the heap keeps what is freed: process_heap.h). Nothing
// happens on one processor, and a block or thread that cannot be had is
// simply left out.
class HeapWarmup {
 public:
  HeapWarmup() = default;
  ~HeapWarmup() { finish(); }
  HeapWarmup(const HeapWarmup&) = delete;
  HeapWarmup& operator=(const HeapWarmup&) = delete;

  void start(std::size_t bytes);
  void finish();

 private:
  struct Free {
    void operator()(void* block) const { std::free(block); }
  };
  struct Block {
    std::unique_ptr<void, Free> bytes;
    std::size_t size;
  };

  std::vector<Block> blocks_;
  std::thread helper_;
};

}  // namespace qln::cli
