// Preloaded into a recorder (LD_PRELOAD): counts what libpulse's pa_stream_peek hands it (chunks
// with data, frames with data, frames of holes, the stream's rate) and, built with
// -DSAR_COUNT_ALLOCATIONS, its allocation calls, into the file that SAR_COUNT_FILE names. The file
// is mapped shared, so that a bench reads it while the process runs without disturbing it.
// bench/frame_counter.py builds this and reads the file.
#include <dlfcn.h>
#include <fcntl.h>
#include <pulse/stream.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {
// The file's layout, which frame_counter.py reads.
enum Counter { kAllocations, kChunks, kFrames, kHoleFrames, kRate };
std::atomic<std::uint64_t>* counters = nullptr;

__attribute__((constructor)) void mapCounters() {
  const char* path = std::getenv("SAR_COUNT_FILE");
  if (path == nullptr) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, 64) != 0) return;
  void* map = mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map != MAP_FAILED) counters = static_cast<std::atomic<std::uint64_t>*>(map);
}

void add(Counter which, std::uint64_t n) {
  if (counters != nullptr) counters[which].fetch_add(n, std::memory_order_relaxed);
}
}  // namespace

extern "C" int pa_stream_peek(pa_stream* s, const void** data, size_t* nbytes) {
  static auto next =
      reinterpret_cast<int (*)(pa_stream*, const void**, size_t*)>(dlsym(RTLD_NEXT, "pa_stream_peek"));
  const int result = next(s, data, nbytes);
  if (result != 0 || *nbytes == 0 || counters == nullptr) return result;
  if (*data != nullptr) add(kChunks, 1);
  if (const pa_sample_spec* spec = pa_stream_get_sample_spec(s)) {
    add(*data != nullptr ? kFrames : kHoleFrames, *nbytes / pa_frame_size(spec));
    counters[kRate].store(spec->rate, std::memory_order_relaxed);
  }
  return result;
}

#ifdef SAR_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) {
  add(kAllocations, 1);
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  add(kAllocations, 1);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  add(kAllocations, 1);
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  add(kAllocations, 1);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  add(kAllocations, 1);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  add(kAllocations, 1);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif
