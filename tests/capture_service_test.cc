// The capture service against private PulseAudio and PipeWire servers.
#include "platform/capture_service.h"

#include <gtest/gtest.h>
#include <pipewire/extensions/metadata.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <thread>

#include "platform/pipewire/connection.h"
#include "platform/server_timeout.h"
#include "support/capture_probe.h"
#include "support/sound_server.h"

namespace {

using namespace std::chrono_literals;
using platform::SCContentFilter;
using platform::SCStreamConfiguration;
using platform::SCStreamOutputType;
using testsupport::RecordingDelegate;
using testsupport::RecordingOutput;
using testsupport::SoundServer;
using testsupport::SoundServerKind;

std::vector<std::string> names(const platform::SCShareableContent& content) {
  std::vector<std::string> result;
  for (const auto& display : content.displays()) result.push_back(display->name);
  return result;
}

// The strongest frequency of the samples after the first non-silent one: a Hann-windowed DFT searched
// in 10 Hz steps, then in 1 Hz steps around the peak. A gap or a level change (a player that a busy
// machine starved) weakens the peak but does not move it, as it would move a count of zero crossings.
double dominantFrequency(const std::vector<float>& samples, double sampleRate) {
  std::size_t start = 0;
  while (start < samples.size() && std::fabs(samples[start]) < 0.05f) ++start;
  const std::size_t n = samples.size() - start;
  if (n < 2) return 0;
  std::vector<double> windowed(n);
  for (std::size_t i = 0; i < n; ++i) {
    windowed[i] = samples[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / (n - 1)));
  }
  const auto power = [&](double frequency) {  // Goertzel
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / sampleRate);
    double previous = 0, beforePrevious = 0;
    for (double x : windowed) {
      const double next = x + coefficient * previous - beforePrevious;
      beforePrevious = previous;
      previous = next;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
  };
  const auto strongest = [&](double from, double to, double step) {
    double best = from, bestPower = -1;
    for (double f = from; f <= to; f += step) {
      if (const double p = power(f); p > bestPower) best = f, bestPower = p;
    }
    return best;
  };
  const double coarse = strongest(20, 5000, 10);
  return strongest(coarse - 10, coarse + 10, 1);
}

std::size_t audibleSamples(const std::vector<float>& samples) {
  std::size_t start = 0;
  while (start < samples.size() && std::fabs(samples[start]) < 0.05f) ++start;
  return samples.size() - start;
}

// A client of the PipeWire daemon's "default" metadata, as a settings panel is: it binds it, and
// may write to it.
class DefaultMetadata {
 public:
  using Connection = platform::pipewire::PipeWireConnection;

  // Binds it; answered: waits until its owner (the session manager) has answered the binding.
  testing::AssertionResult bind(bool answered) {
    platform::Error error("", 0, "");
    connection_ = Connection::connect(5s, &error);
    if (!connection_) return testing::AssertionFailure() << error.description();
    Connection::Lock lock(*connection_);
    registry_.reset(
        reinterpret_cast<pw_proxy*>(pw_core_get_registry(connection_->core(), PW_VERSION_REGISTRY, 0)));
    static const pw_registry_events events = [] {
      pw_registry_events events{};
      events.version = PW_VERSION_REGISTRY_EVENTS;
      events.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                         const spa_dict* props) {
        const char* name = props != nullptr ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
        if (std::string(type) == PW_TYPE_INTERFACE_Metadata && name != nullptr &&
            std::string(name) == "default") {
          static_cast<DefaultMetadata*>(data)->id_ = id;
        }
      };
      return events;
    }();
    pw_registry_add_listener(reinterpret_cast<pw_registry*>(registry_.get()), &registryListener_, &events,
                             this);
    if (!connection_->roundtrip(Connection::Clock::now() + 5s))
      return testing::AssertionFailure() << "no answer";
    if (id_ == SPA_ID_INVALID) return testing::AssertionFailure() << "no default metadata";
    metadata_.reset(
        static_cast<pw_proxy*>(pw_registry_bind(reinterpret_cast<pw_registry*>(registry_.get()), id_,
                                                PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0)));
    if (answered && !connection_->roundtrip(Connection::Clock::now() + 5s)) {
      return testing::AssertionFailure() << "the binding was not answered";
    }
    return testing::AssertionSuccess();
  }
  ~DefaultMetadata() {
    if (!connection_) return;
    Connection::Lock lock(*connection_);
    metadata_.reset();
    if (registry_) spa_hook_remove(&registryListener_);
    registry_.reset();
  }

  // Names output under key; returns once the daemon has passed it on.
  void name(const char* key, const std::string& output) {
    Connection::Lock lock(*connection_);
    const std::string value = "{\"name\":\"" + output + "\"}";
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata_.get()), PW_ID_CORE, key,
                             "Spa:String:JSON", value.c_str());
    EXPECT_TRUE(connection_->roundtrip(Connection::Clock::now() + 5s));
  }

 private:
  std::unique_ptr<Connection> connection_;
  platform::pipewire::ProxyPtr registry_;
  spa_hook registryListener_{};
  platform::pipewire::ProxyPtr metadata_;
  uint32_t id_ = SPA_ID_INVALID;
};

// The capture's wait for a server that does not answer, shortened from here to the end of the
// scope: set-up runs at the standard wait, since a loaded machine's slow start is not a frozen
// server, and the test then waits a moment, not 5 s.
class ShortServerTimeout {
 public:
  explicit ShortServerTimeout(std::chrono::milliseconds timeout) { platform::setServerTimeout(timeout); }
  ~ShortServerTimeout() { platform::setServerTimeout(standard_); }
  ShortServerTimeout(const ShortServerTimeout&) = delete;
  ShortServerTimeout& operator=(const ShortServerTimeout&) = delete;

 private:
  std::chrono::steady_clock::duration standard_ = platform::serverTimeout();
};

class CaptureTest : public testing::TestWithParam<SoundServerKind> {
 protected:
  void startServer(int outputs) {
    ASSERT_TRUE(server_.start(GetParam(), outputs));
    server_.setProcessEnvironment();
  }

  // A server with one output "out" and a started stream on it; none on failure.
  platform::SCStreamRef startCapturing() {
    startServer(1);
    if (HasFatalFailure()) return nullptr;
    auto stream = makeStream("out");
    if (!stream) return nullptr;
    auto started = testsupport::startAndWait(*stream);
    EXPECT_TRUE(started && !*started) << "the start failed";
    return started && !*started ? stream : nullptr;
  }

  platform::SCStreamRef makeStream(const std::string& sink, std::int64_t rate = 48000,
                                   std::int64_t channels = 2) {
    auto answer = testsupport::queryContent();
    EXPECT_TRUE(answer && answer->content)
        << (answer && answer->error ? answer->error->description() : "no answer");
    if (!answer || !answer->content) return nullptr;
    for (const auto& display : answer->content->displays()) {
      if (display->name != sink) continue;
      SCStreamConfiguration configuration;
      configuration.setCapturesAudio(true);
      configuration.setSampleRate(rate);
      configuration.setChannelCount(channels);
      auto stream = platform::ScreenCaptureService::system().makeStream(SCContentFilter(display, {}, {}),
                                                                        configuration, delegate_);
      platform::Error error("", 0, "");
      EXPECT_TRUE(stream->addStreamOutput(output_, SCStreamOutputType::audio,
                                          &platform::DispatchQueue::global(), &error))
          << error.description();
      return stream;
    }
    ADD_FAILURE() << "no output named " << sink;
    return nullptr;
  }

  // The server's processes in the order its script started them: PulseAudio alone, or dbus-daemon,
  // pipewire, wireplumber and pipewire-pulse.
  std::vector<pid_t> serverProcesses() const {
    std::ifstream pids(server_.dir() + "/server/pids");
    std::vector<pid_t> started;
    for (pid_t next; pids >> next;) started.push_back(next);
    return started;
  }

  // What records on the server, once a departed client's streams are gone.
  std::string sourceOutputsAfterSettling() {
    std::string listed = server_.pactl({"list", "short", "source-outputs"});
    for (int i = 0; i < 50 && !listed.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      listed = server_.pactl({"list", "short", "source-outputs"});
    }
    return listed;
  }

  SoundServer server_;
  std::shared_ptr<RecordingOutput> output_ = std::make_shared<RecordingOutput>();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_P(CaptureTest, ListsOutputsWithTheDefaultFirst) {
  startServer(2);
  auto first = testsupport::queryContent();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->content) << (first->error ? first->error->description() : "");
  EXPECT_EQ(first->calls, 1);
  EXPECT_FALSE(first->calledInsideTheCall);
  EXPECT_EQ(names(*first->content), (std::vector<std::string>{"out", "out2"}));
  for (const auto& display : first->content->displays()) {
    EXPECT_EQ(display->monitorSourceName, display->name + ".monitor");
  }

  server_.pactl({"set-default-sink", "out2"});
  // PipeWire applies a new default asynchronously.
  for (int i = 0; i < 100 && server_.pactl({"get-default-sink"}) != "out2"; ++i)
    std::this_thread::sleep_for(10ms);
  auto second = testsupport::queryContent();
  ASSERT_TRUE(second && second->content);
  EXPECT_EQ(names(*second->content), (std::vector<std::string>{"out2", "out"}));
}

TEST_P(CaptureTest, ServerWithoutOutputsGivesAnEmptyList) {
  startServer(0);
  auto answer = testsupport::queryContent();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->content) << (answer->error ? answer->error->description() : "");
  EXPECT_TRUE(answer->content->displays().empty());
  EXPECT_FALSE(answer->error);
}

TEST(CaptureWithoutServer, NoContentWhenNoServerListens) {
  testsupport::setPulseServerEnvironment(testsupport::unreachablePulseServer());
  auto answer = testsupport::queryContent();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->calls, 1);
  EXPECT_FALSE(answer->calledInsideTheCall);
  EXPECT_FALSE(answer->content);
  ASSERT_TRUE(answer->error);
  EXPECT_NE(answer->error->description().find("Connection refused"), std::string::npos)
      << answer->error->description();
}

TEST(CaptureOutputs, OnlyOneAudioOutputIsAccepted) {
  auto display =
      std::make_shared<platform::SCDisplay>(platform::SCDisplay{"out", "Null Output", "out.monitor"});
  auto stream = platform::ScreenCaptureService::system().makeStream(SCContentFilter(display, {}, {}),
                                                                    SCStreamConfiguration(), {});
  auto first = std::make_shared<RecordingOutput>();
  auto second = std::make_shared<RecordingOutput>();
  auto* queue = &platform::DispatchQueue::global();
  platform::Error error("", 0, "");
  EXPECT_FALSE(stream->addStreamOutput(first, SCStreamOutputType::screen, queue, &error));
  EXPECT_TRUE(stream->addStreamOutput(first, SCStreamOutputType::audio, queue, &error));
  EXPECT_FALSE(stream->addStreamOutput(second, SCStreamOutputType::audio, queue, &error));
  EXPECT_FALSE(error.description().empty());
}

TEST_P(CaptureTest, DeliversFloatBuffersInTheConfiguredFormat) {
  startServer(1);
  const struct {
    std::int64_t rate;
    std::int64_t channels;
  } cases[] = {{48000, 2}, {44100, 1}};
  for (const auto& format : cases) {
    SCOPED_TRACE(testing::Message() << format.rate << " Hz, " << format.channels << " channels");
    output_ = std::make_shared<RecordingOutput>();
    auto stream = makeStream("out", format.rate, format.channels);
    ASSERT_TRUE(stream);
    auto started = testsupport::startAndWait(*stream);
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started) << (*started)->description();
    ASSERT_TRUE(output_->waitFor(10));
    for (const auto& delivery : output_->deliveries()) {
      EXPECT_EQ(delivery.sampleRate, format.rate);
      EXPECT_EQ(delivery.channels, format.channels);
      EXPECT_TRUE(delivery.formatFlags & platform::kAudioFormatFlagIsFloat);
      EXPECT_TRUE(delivery.formatFlags & platform::kAudioFormatFlagIsNonInterleaved);
      EXPECT_EQ(delivery.buffers, format.channels);
      EXPECT_GT(delivery.frames, 0);
      EXPECT_TRUE(delivery.buffersMatchFrames);
    }
    EXPECT_FALSE(output_->overlapped());
    EXPECT_EQ(delegate_->calls(), 0);
  }
}

TEST_P(CaptureTest, ToneComesBackAtItsFrequency) {
  auto stream = startCapturing();
  ASSERT_TRUE(stream);
  // A player with room to spare: at 20 ms it falls behind on a busy machine and leaves silence.
  testsupport::TonePlayer tone(server_, "out", 1000, 48000, 2, 200);
  ASSERT_TRUE(
      output_->waitForSamples([](const std::vector<float>& s) { return audibleSamples(s) >= 24000; }, 15s))
      << "no tone arrived";
  const double frequency = dominantFrequency(output_->firstChannel(), 48000);
  EXPECT_NEAR(frequency, 1000, 20);
}

double hostSeconds() { return platform::CMClockGetTime(platform::CMClockGetHostTimeClock()).seconds(); }

// A stop cuts the audio where it was asked for: what was captured before it is delivered, nothing
// captured between the stop and the restart is, and what follows the restart is.
TEST_P(CaptureTest, StopHaltsDeliveriesAndStartResumesThem) {
  auto stream = startCapturing();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(output_->waitFor(5));

  const double stopAsked = hostSeconds();
  auto stopped = testsupport::stopAndWait(*stream);
  const double stopAnswered = hostSeconds();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  constexpr double kFrame = 1.0 / 48000;
  ASSERT_TRUE(output_->waitForDelivery([&](const auto& d) { return d.end >= stopAsked - kFrame; }))
      << "the audio up to the stop never came";
  // Stopped for a while: a chunk captured across a stop and a restart only microseconds apart
  // (the audio up to the stop may already be there) rightly holds audio from both sides.
  std::this_thread::sleep_for(100ms);

  const double restartAsked = hostSeconds();
  auto restarted = testsupport::startAndWait(*stream);
  ASSERT_TRUE(restarted);
  EXPECT_FALSE(*restarted);
  ASSERT_TRUE(output_->waitForDelivery([&](const auto& d) { return d.start >= restartAsked - kFrame; }))
      << "no audio after the restart";
  // Capture times are estimates smoothed over the chunks' arrivals, which may run a little ahead
  // of them: a chunk that arrived before the stop was seen stamped to end up to 1.4 ms after it,
  // and up to 16 ms in a sanitizer build on a busy machine, where arrivals come late and uneven.
  // Audio captured while stopped would run to the restart, 100 ms on.
  constexpr double kStampSlack = 0.02;
  for (const auto& delivery : output_->deliveries()) {
    EXPECT_TRUE(delivery.end <= stopAnswered + kStampSlack || delivery.start >= restartAsked - kFrame)
        << "captured while stopped: " << delivery.start << ".." << delivery.end << " stop " << stopAsked
        << ".." << stopAnswered << " restart " << restartAsked;
  }
  EXPECT_EQ(delegate_->calls(), 0);
}

// A faulty player's NaN passes a float output untouched; the capture hands on silence in its place.
TEST_P(CaptureTest, NonFiniteSamplesArriveAsSilence) {
  startServer(1);
  server_.pactl({"load-module", "module-null-sink", "sink_name=float", "format=float32le"});
  // The default output, since a capture follows the default.
  server_.pactl({"set-default-sink", "float"});
  platform::SCStreamRef stream;
  for (int i = 0; i < 100 && !stream; ++i) {
    auto answer = testsupport::queryContent();
    if (answer && answer->content && answer->content->displays().size() == 2 &&
        answer->content->displays().front()->name == "float") {
      stream = makeStream("float");
    }
  }
  ASSERT_TRUE(stream) << "the float output never appeared";
  auto started = testsupport::startAndWait(*stream);
  ASSERT_TRUE(started && !*started);
  testsupport::TonePlayer tone(server_, "float", 1000, 48000, 2, 20, true);
  ASSERT_TRUE(
      output_->waitForSamples([](const std::vector<float>& s) { return audibleSamples(s) >= 24000; }, 15s))
      << "no tone arrived";
  const auto samples = output_->firstChannel();
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); }));
}

// Whatever sample format an output has, a full-scale tone arrives as float at full scale and at its
// frequency: the capture reads the monitor in its own format and converts it.
TEST_P(CaptureTest, EverySampleFormatOfAnOutputArrivesAsTheSameFloatTone) {
  startServer(1);
  for (const std::string format : {"s16le", "s24le", "s24-32le", "s32le", "float32le"}) {
    SCOPED_TRACE(format);
    std::string sink = format;
    std::erase(sink, '-');
    server_.pactl({"load-module", "module-null-sink", "sink_name=" + sink, "format=" + format, "rate=48000"});
    // The default output, since a capture follows the default.
    server_.pactl({"set-default-sink", sink});
    output_ = std::make_shared<RecordingOutput>();
    platform::SCStreamRef stream;
    for (int i = 0; i < 100 && !stream; ++i) {
      auto answer = testsupport::queryContent();
      if (answer && answer->content && !answer->content->displays().empty() &&
          answer->content->displays().front()->name == sink) {
        stream = makeStream(sink);
      }
    }
    ASSERT_TRUE(stream) << "the output never appeared";
    auto started = testsupport::startAndWait(*stream);
    ASSERT_TRUE(started && !*started);
    testsupport::TonePlayer tone(server_, sink, 1000);
    ASSERT_TRUE(
        output_->waitForSamples([](const std::vector<float>& s) { return audibleSamples(s) >= 24000; }, 15s))
        << "no tone arrived";
    const auto samples = output_->firstChannel();
    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::fabs(sample));
    EXPECT_NEAR(peak, 1.0f, 0.02f);
    // The last quarter second only: a player that falls behind on a busy machine leaves silence.
    EXPECT_NEAR(dominantFrequency({samples.end() - 12000, samples.end()}, 48000), 1000, 20);
    tone.stop();
    testsupport::stopAndWait(*stream);
  }
}

// A start the server refuses (the output went away between the query and the start) is the start's
// error alone: the stream never ran, so it has not stopped either.
TEST_P(CaptureTest, RefusedStartIsTheStartsErrorOnly) {
  startServer(1);
  auto display = std::make_shared<platform::SCDisplay>(platform::SCDisplay{"gone", "", "gone.monitor"});
  SCStreamConfiguration configuration;
  configuration.setCapturesAudio(true);
  auto stream = platform::ScreenCaptureService::system().makeStream(SCContentFilter(display, {}, {}),
                                                                    configuration, delegate_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto started = testsupport::startAndWait(*stream);
    ASSERT_TRUE(started);
    EXPECT_TRUE(*started);
  }
  EXPECT_EQ(delegate_->calls(), 0);
}

TEST_P(CaptureTest, KilledServerStopsTheStreamWithOneError) {
  auto stream = startCapturing();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(output_->waitFor(3));

  server_.kill();
  ASSERT_TRUE(delegate_->waitForCall());
  const char* lost = GetParam() == SoundServerKind::pipewire ? "connection to the sound server was lost"
                                                             : "Connection terminated";
  EXPECT_NE(delegate_->firstError()->description().find(lost), std::string::npos)
      << delegate_->firstError()->description();
  // A failed stream refuses a restart instead of pretending to capture.
  auto restarted = testsupport::startAndWait(*stream);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(*restarted);
  // Released, with whatever it had queued run: one call, never a second.
  stream.reset();
  testsupport::drainGlobalQueue();
  EXPECT_EQ(delegate_->calls(), 1);
}

// A server that stops answering (here held still) ends the capture with an error in bounded time,
// even while the capture is stopped and expects no audio.
TEST_P(CaptureTest, FrozenServerStopsTheStreamWithAnError) {
  auto stream = startCapturing();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(output_->waitFor(3));
  auto stopped = testsupport::stopAndWait(*stream);
  ASSERT_TRUE(stopped && !*stopped);
  // The process that answers: the last one the script started (the pulse server), or through
  // PipeWire's own interface its daemon, the second (after the bus).
  const auto started = serverProcesses();
  const bool pipewire = GetParam() == SoundServerKind::pipewire;
  ASSERT_GE(started.size(), pipewire ? 2u : 1u);
  const pid_t pid = pipewire ? started[1] : started.back();
  ASSERT_GT(pid, 0);
  const ShortServerTimeout shortWait(1s);
  ::kill(pid, SIGSTOP);
  const bool called = delegate_->waitForCall(15s);
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(called);
  EXPECT_NE(delegate_->firstError()->description().find("stopped answering"), std::string::npos)
      << delegate_->firstError()->description();
}

TEST_P(CaptureTest, RemovedOutputGivesWayToAnotherAndTheLastOneFailsTheStream) {
  startServer(2);
  auto stream = makeStream("out");
  ASSERT_TRUE(stream);
  auto started = testsupport::startAndWait(*stream);
  ASSERT_TRUE(started && !*started);
  ASSERT_TRUE(output_->waitFor(3));

  server_.pactl({"unload-module", server_.moduleOf("out")});
  // The same stream goes on with what the output that is left plays.
  testsupport::TonePlayer tone(server_, "out2", 1000);
  ASSERT_TRUE(
      output_->waitForSamples([](const std::vector<float>& s) { return audibleSamples(s) >= 4800; }, 10s))
      << "nothing from out2";
  EXPECT_EQ(delegate_->calls(), 0);
  EXPECT_FALSE(output_->overlapped());

  tone.stop();
  server_.pactl({"unload-module", server_.moduleOf("out2")});
  ASSERT_TRUE(delegate_->waitForCall());
  // Nothing records any more: no other source stands in for the outputs.
  EXPECT_EQ(sourceOutputsAfterSettling(), "");
  const auto afterFailure = output_->count();
  stream.reset();
  testsupport::drainGlobalQueue();
  EXPECT_EQ(output_->count(), afterFailure);
  EXPECT_EQ(delegate_->calls(), 1);
}

// A change of the default output: the same stream goes on with the new output, the two captures
// spliced while both run.
TEST_P(CaptureTest, FollowsTheDefaultOutputToAnother) {
  startServer(2);
  auto stream = makeStream("out");
  ASSERT_TRUE(stream);
  auto started = testsupport::startAndWait(*stream);
  ASSERT_TRUE(started && !*started);
  ASSERT_TRUE(output_->waitFor(3));

  testsupport::TonePlayer tone(server_, "out2", 1000);
  server_.pactl({"set-default-sink", "out2"});
  ASSERT_TRUE(
      output_->waitForSamples([](const std::vector<float>& s) { return audibleSamples(s) >= 4800; }, 10s))
      << "nothing from out2";
  EXPECT_EQ(delegate_->calls(), 0);
  EXPECT_FALSE(output_->overlapped());
}

TEST_P(CaptureTest, DestroyingARunningStreamIsClean) {
  auto stream = startCapturing();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(output_->waitFor(3));
  stream.reset();
  const auto afterDestruction = output_->count();
  testsupport::drainGlobalQueue();
  EXPECT_LE(output_->count(), afterDestruction + 1);
  EXPECT_EQ(sourceOutputsAfterSettling(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureTest,
                         testing::Values(SoundServerKind::pulse, SoundServerKind::pipewire_pulse,
                                         SoundServerKind::pipewire),
                         [](const auto& info) { return testsupport::toString(info.param); });

// What PipeWire's own interface alone meets.
class PipewireCaptureTest : public CaptureTest {};

// While a client's binding of the "default" metadata awaits the session manager, the daemon passes
// the metadata's changes to it alone; a client that leaves then leaves every binding so. The
// stream still follows the default, and a session manager that hangs longer than the stream's
// wait for the daemon does not fail it.
TEST_P(PipewireCaptureTest, FollowsADefaultThatAnotherClientsBindingHid) {
  startServer(2);
  testsupport::TonePlayer tone(server_, "out2", 1000);
  auto stream = makeStream("out");
  ASSERT_TRUE(stream);
  auto started = testsupport::startAndWait(*stream);
  ASSERT_TRUE(started && !*started);
  ASSERT_TRUE(output_->waitFor(3));
  EXPECT_LT(audibleSamples(output_->firstChannel()), 480u) << "out2 was recorded from the start";

  DefaultMetadata panel;
  ASSERT_TRUE(panel.bind(true));
  const auto processes = serverProcesses();
  ASSERT_GE(processes.size(), 3u);
  const pid_t sessionManager = processes[2];  // wireplumber
  // The daemon's silence would fail the stream after this.
  const ShortServerTimeout shortWait(1500ms);
  // Held still, the session manager takes the change first and the binding's request after it.
  ::kill(sessionManager, SIGSTOP);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  };
  {
    const Resume resume{sessionManager};
    panel.name("default.audio.sink", "out2");
    panel.name("default.configured.audio.sink", "out2");
    {
      DefaultMetadata passing;
      ASSERT_TRUE(passing.bind(false));
      // For the daemon to take the binding (one it has not taken yet hides nothing).
      std::this_thread::sleep_for(200ms);
    }
    // A hang longer than the stream waits for the daemon's answers.
    std::this_thread::sleep_for(2500ms);
  }
  EXPECT_TRUE(
      output_->waitForSamples([](const std::vector<float>& s) { return audibleSamples(s) >= 4800; }, 10s))
      << "nothing from out2";
  EXPECT_EQ(delegate_->calls(), 0) << delegate_->firstError()->description();
}

INSTANTIATE_TEST_SUITE_P(Servers, PipewireCaptureTest, testing::Values(SoundServerKind::pipewire),
                         [](const auto& info) { return testsupport::toString(info.param); });

}  // namespace
