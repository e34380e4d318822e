// FileHandle: an open stdio file, closed when its owner goes out of scope.
#pragma once

#include <cstdio>
#include <memory>

namespace qln {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Holds no file when fopen failed. Callers that must know whether the
// close succeeded call std::fclose(handle.release()) themselves.
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace qln
