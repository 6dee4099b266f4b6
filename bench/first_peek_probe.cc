// Preloaded into the recorder (LD_PRELOAD) by record_bench.sh: the moment the record stream
// connects and the moment libpulse hands it its first captured bytes (CLOCK_MONOTONIC, ms),
// written to the file that SAR_PROBE_OUT names.
#include <dlfcn.h>
#include <pulse/stream.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {
double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
std::atomic<double> connectedMs{-1};
std::atomic<bool> reported{false};

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                                        pa_stream_flags_t flags) {
  static auto next = real<int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t)>(
      "pa_stream_connect_record");
  double unset = -1;
  connectedMs.compare_exchange_strong(unset, nowMs());
  return next(s, dev, attr, flags);
}

extern "C" int pa_stream_peek(pa_stream* s, const void** data, size_t* nbytes) {
  static auto next = real<int (*)(pa_stream*, const void**, size_t*)>("pa_stream_peek");
  const int result = next(s, data, nbytes);
  if (result == 0 && *data != nullptr && *nbytes > 0 && !reported.exchange(true)) {
    if (const char* path = std::getenv("SAR_PROBE_OUT")) {
      if (FILE* out = std::fopen(path, "w")) {
        std::fprintf(out, "%.3f %.3f\n", connectedMs.load(), nowMs());
        std::fclose(out);
      }
    }
  }
  return result;
}
