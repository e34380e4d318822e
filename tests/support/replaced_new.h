// Replaces a test binary's global operator new and delete, asking the binary whether each allocation may go ahead.
// Included by one source file of a binary only, as it defines the operators.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

// Defined by the test: called with the size of every allocation; false makes
// that allocation throw std::bad_alloc.
bool allocation_allowed(std::size_t size);

// The replacements below pair malloc with free; GCC, seeing both, takes the
// free in operator delete for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (!allocation_allowed(size)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// The library's own nothrow allocations (std::stable_sort's buffer, for one)
// come here too, so that every allocation is freed by the free it pairs with.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (!allocation_allowed(size)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
