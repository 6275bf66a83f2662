// LD_PRELOAD library for bench/http_bench: counts the heap allocations of the process it is
// loaded into and keeps the running count, as decimal text, in the file that KORVANE_ALLOC_COUNT
// names (rewritten every 20 ms by a thread of its own), so that a benchmark can read it before and
// after a known number of requests. Only the process itself is counted, not the programs it starts. Counts malloc, calloc, realloc, aligned_alloc, posix_memalign
// and memalign; operator new goes through malloc.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<unsigned long long> allocations{0};

void count() {
  allocations.fetch_add(1, std::memory_order_relaxed);
}

void* publish(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<long>(arg));
  for (;;) {
    char text[32];
    int n =
        std::snprintf(text, sizeof text, "%20llu\n", allocations.load(std::memory_order_relaxed));
    if (pwrite(fd, text, static_cast<size_t>(n), 0) != n)
      return nullptr;
    timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
}

__attribute__((constructor)) void start() {
  const char* path = std::getenv("KORVANE_ALLOC_COUNT");
  if (path == nullptr)
    return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The programs that the process starts (a node starts its database server) must neither load
  // the counter nor write their own counts into the same file.
  unsetenv("LD_PRELOAD");
  unsetenv("KORVANE_ALLOC_COUNT");
  if (fd < 0)
    return;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, publish, reinterpret_cast<void*>(static_cast<long>(fd))) ==
      0)
    pthread_detach(thread);
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  count();
  return __libc_realloc(p, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr)
    return ENOMEM;
  *out = p;
  return 0;
}
}
