// Plays a sine into an output until SIGTERM. When it wrote nothing for longer than the server's
// buffer of it lasts, the output ran out of it and played silence; it then says so on stdout, one
// line each spell (CLOCK_MONOTONIC, seconds):
//   dry FROM TO
// so that a test that hears silence in a recording can tell a player starved on a busy machine (or
// a server that did not ask for more) from a fault of the recorder's. The server's own underflow
// notices proved no help: they reach a starved player only once it runs again, and not always.
//
//   tone_player [--sink SINK] [--pinned] [--latency-msec N] FREQUENCY NAME
//
// --sink: the output (default: the server's default, followed where it moves). --pinned: the
// server may never move the stream (PA_STREAM_DONT_MOVE), so a change of the default output leaves
// it where it is; tests tell outputs apart by their tones. --latency-msec: the buffer the server
// keeps (default 200 ms; 0 for the server's own default). NAME becomes the stream's
// application.name. Ends with status 1 when the stream or the server goes away.
#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;

struct StreamDeleter {
  void operator()(pa_stream* stream) const { pa_stream_unref(stream); }
};

struct Player {
  std::string sink;  // empty: the default output
  bool pinned = false;
  pa_usec_t latency = 200 * PA_USEC_PER_MSEC;
  std::unique_ptr<pa_stream, StreamDeleter> stream;
  double frequency = 0;
  double phase = 0;
  int status = 0;
  pa_mainloop_api* api = nullptr;
  double lastWrite = 0;  // seconds, CLOCK_MONOTONIC
  double buffered = 0;   // seconds of audio the server keeps of it
};

struct MainloopDeleter {
  void operator()(pa_mainloop* mainloop) const { pa_mainloop_free(mainloop); }
};
struct ContextDeleter {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};

double now() {
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

void writeSine(pa_stream* stream, size_t bytes, void* userdata) {
  auto* player = static_cast<Player*>(userdata);
  std::vector<int16_t> samples(bytes / sizeof(int16_t) / 2 * 2);
  for (size_t i = 0; i < samples.size(); i += 2) {
    samples[i] = samples[i + 1] = static_cast<int16_t>(16384 * std::sin(player->phase));
    player->phase =
        std::fmod(player->phase + 2 * std::numbers::pi * player->frequency / kRate, 2 * std::numbers::pi);
  }
  pa_stream_write(stream, samples.data(), samples.size() * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
  const double time = now();
  // What was written last lasted at most the buffer's length.
  if (player->lastWrite > 0 && time - player->lastWrite > player->buffered) {
    std::printf("dry %.6f %.6f\n", player->lastWrite + player->buffered, time);
    std::fflush(stdout);
  }
  player->lastWrite = time;
}

void quit(Player* player) {
  player->status = 1;
  player->api->quit(player->api, 1);
}

void streamStateChanged(pa_stream* stream, void* userdata) {
  auto* player = static_cast<Player*>(userdata);
  const auto state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    // The buffer the server settled on, which may be longer than asked.
    const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream);
    player->buffered =
        static_cast<double>(pa_bytes_to_usec(attributes->tlength, pa_stream_get_sample_spec(stream))) / 1e6;
  }
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) quit(player);
}

void contextStateChanged(pa_context* context, void* userdata) {
  auto* player = static_cast<Player*>(userdata);
  const auto state = pa_context_get_state(context);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    quit(player);
    return;
  }
  if (state != PA_CONTEXT_READY || player->stream) return;
  const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 2};
  auto& stream = player->stream;
  stream.reset(pa_stream_new(context, "tone", &format, nullptr));
  pa_stream_set_write_callback(stream.get(), &writeSine, player);
  pa_stream_set_state_callback(stream.get(), &streamStateChanged, player);
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = player->latency > 0 ? static_cast<uint32_t>(pa_usec_to_bytes(player->latency, &format))
                                           : static_cast<uint32_t>(-1);
  attributes.prebuf = static_cast<uint32_t>(-1);
  attributes.minreq = static_cast<uint32_t>(-1);
  attributes.fragsize = static_cast<uint32_t>(-1);
  auto flags = player->latency > 0 ? PA_STREAM_ADJUST_LATENCY : PA_STREAM_NOFLAGS;
  if (player->pinned) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(stream.get(), player->sink.empty() ? nullptr : player->sink.c_str(),
                                 &attributes, flags, nullptr, nullptr) < 0) {
    quit(player);
  }
}

int usage() {
  std::fprintf(stderr, "usage: tone_player [--sink SINK] [--pinned] [--latency-msec N] FREQUENCY NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Player player;
  int i = 1;
  for (; i < argc && std::string_view(argv[i]).starts_with("--"); ++i) {
    const std::string_view option = argv[i];
    if (option == "--pinned") {
      player.pinned = true;
    } else if (option == "--sink" && i + 1 < argc) {
      player.sink = argv[++i];
    } else if (option == "--latency-msec" && i + 1 < argc) {
      player.latency = std::strtoull(argv[++i], nullptr, 10) * PA_USEC_PER_MSEC;
    } else {
      return usage();
    }
  }
  if (argc - i != 2) return usage();
  player.frequency = std::atof(argv[i]);
  std::unique_ptr<pa_mainloop, MainloopDeleter> mainloop(pa_mainloop_new());
  player.api = pa_mainloop_get_api(mainloop.get());
  std::unique_ptr<pa_context, ContextDeleter> context(pa_context_new(player.api, argv[i + 1]));
  pa_context_set_state_callback(context.get(), &contextStateChanged, &player);
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  int result = 0;
  pa_mainloop_run(mainloop.get(), &result);
  player.stream.reset();
  return player.status;
}
