// Whether the SSE2 kernels run where they are built: the one switch every
// dispatcher asks, so that tests can run the portable versions on the same
// machine and compare the two.
#pragma once

#include <atomic>

#if defined(__SSE2__) || defined(_M_X64)
#define QLN_HAVE_SSE2 1
#else
#define QLN_HAVE_SSE2 0
#endif

namespace qln {

// On by default; set_simd_enabled(false) sends every dispatcher to its
// portable version. Both give the same results, byte for byte.
inline std::atomic<bool> g_simd_enabled{true};

inline bool simd_enabled() {
  return QLN_HAVE_SSE2 && g_simd_enabled.load(std::memory_order_relaxed);
}

inline void set_simd_enabled(bool enabled) {
  g_simd_enabled.store(enabled, std::memory_order_relaxed);
}

// Turns the SSE2 kernels off for its lifetime (a test's scope).
class PortableKernelsOnly {
 public:
  PortableKernelsOnly() : before_(g_simd_enabled.load()) { set_simd_enabled(false); }
  ~PortableKernelsOnly() { set_simd_enabled(before_); }
  PortableKernelsOnly(const PortableKernelsOnly&) = delete;
  PortableKernelsOnly& operator=(const PortableKernelsOnly&) = delete;

 private:
  bool before_;
};

}  // namespace qln
