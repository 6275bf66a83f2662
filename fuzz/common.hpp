#pragma once
// What the fuzz targets share: a check that aborts with a message, so that libFuzzer keeps the
// input, and a watch on the heap that bounds what one call may allocate.

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? void() : ::fuzz::fail(#condition, __FILE__, __LINE__))

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The bytes live on the heap, and their peak since the last reset(), fed by the sanitizer's
// allocation hooks. Blocks allocated before install() may be freed later, so the count is signed:
// only differences mean anything.
class Heap {
 public:
  static void install() {
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
      return true;
    }();
    (void)installed;
  }
  static void reset() { peak_.store(live_.load()); }
  static std::int64_t live() { return live_.load(); }
  static std::int64_t peak() { return peak_.load(); }

 private:
  static void on_malloc(const volatile void*, std::size_t size) {
    const auto n = static_cast<std::int64_t>(size);
    const std::int64_t now = live_.fetch_add(n) + n;
    std::int64_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  static void on_free(const volatile void* p) {
    if (p != nullptr)
      live_.fetch_sub(static_cast<std::int64_t>(
          __sanitizer_get_allocated_size(const_cast<const void*>(p))));
  }

  static inline std::atomic<std::int64_t> live_{0};
  static inline std::atomic<std::int64_t> peak_{0};
};

// While alive, tracks how far the heap grows. bounded() holds when at its highest it grew by at
// most `per_byte` times the input's length plus `fixed` bytes: a reader may allocate in
// proportion to its input, never in proportion to a count that the input states.
class HeapWatch {
 public:
  HeapWatch() {
    Heap::install();
    start_ = Heap::live();
    Heap::reset();
  }
  std::int64_t growth() const { return Heap::peak() - start_; }
  bool bounded(std::size_t input, std::size_t per_byte, std::size_t fixed) const {
    return growth() <= static_cast<std::int64_t>(input * per_byte + fixed);
  }

 private:
  std::int64_t start_ = 0;
};

}  // namespace fuzz
