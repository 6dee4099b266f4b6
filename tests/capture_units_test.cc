// The capture units that need no sound server: frame arithmetic, the capture clock, sample
// conversion, the delivery gate, the batcher, the output switch, a joining capture's first audio and
// the ring from a real-time thread and the mix of applications' streams, at exact frame positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>

#include "platform/capture/capture_clock.h"
#include "platform/capture/delivery_gate.h"
#include "platform/capture/gap_filler.h"
#include "platform/capture/joining_audio.h"
#include "platform/capture/output_switch.h"
#include "platform/capture/sample_batcher.h"
#include "platform/capture/sample_conversion.h"
#include "platform/capture/spsc_ring.h"
#include "platform/capture/stream_mix.h"
#include "platform/capture/timings.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::capture;

constexpr std::int64_t kRate = 48000;
const Clock::time_point kT0 = Clock::time_point(100s);

// The moment frame `frame` (counted from kT0) was captured, as every unit computes it.
Clock::time_point at(double frame) {
  return kT0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frame / kRate));
}

TEST(Frames, CountsWholeFramesBetweenMoments) {
  struct Case {
    const char* label;
    Clock::time_point from, to;
    std::size_t frames;
  };
  const Case cases[] = {
      {"none when to is earlier", at(10), at(5), 0},
      {"none when equal", at(10), at(10), 0},
      {"exact frames", kT0, kT0 + durationOf(480, kRate), 480},
      {"a partial frame counts", at(0), at(100.5), 101},
      {"a frame's length rounded down is that frame", kT0, kT0 + durationOf(1, kRate), 1},
      {"a tick is no frame: it is the clock's rounding", kT0, kT0 + 1ns, 0},
      {"whole frames between two rounded moments", at(500), kT0 + durationOf(960, kRate), 460},
  };
  for (const auto& c : cases) EXPECT_EQ(framesBetween(c.from, c.to, kRate), c.frames) << c.label;
  EXPECT_EQ(durationOf(48000, kRate), 1s);
  EXPECT_EQ(durationOf(1, kRate), 20833ns);  // rounded down
}

TEST(CaptureClock, FollowsPositionsAndEarlierArrivals) {
  CaptureClock clock(kRate);
  // First chunk: its last frame was captured at its arrival.
  const auto first = clock.place(480, kT0 + 10ms);
  EXPECT_EQ(first.first, kT0);
  EXPECT_FALSE(first.grow);
  struct Step {
    const char* label;
    Clock::duration arrive;  // after kT0, of a chunk of 480 frames (10 ms)
    Clock::duration first;   // expected capture time of the chunk's first frame, after kT0
  };
  const Step steps[] = {
      // On time: the position.
      {"on time", 20ms, 10ms},
      // 3.2 ms late: the delivery's wait, which says nothing of when it was captured.
      {"late", 33200us, 20ms},
      // 2 ms early: the times ran late; a chunk cannot come before it was captured.
      {"early", 38ms, 28ms},
      // 30 ms late (beyond the 20 ms resync): a gap or a hold-up, the position until it is known.
      {"very late", 78ms, 38ms},
      // Still late, 10 ms (its length) after the late one: a gap; anew from the arrival.
      {"after a gap", 88ms, 78ms},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(clock.place(480, kT0 + step.arrive).first, kT0 + step.first) << step.label;
  }
  EXPECT_EQ(clock.next(), kT0 + 88ms);
  clock.skip(480);  // a hole: its time passed
  EXPECT_EQ(clock.next(), kT0 + 98ms);
  EXPECT_EQ(clock.place(480, kT0 + 108ms).first, kT0 + 98ms);

  // Arrivals by the server's clock are not delivery times: the times are drawn a 32nd of the way
  // towards a late one.
  CaptureClock serverTimed(kRate, CaptureClock::Arrivals::byServerClock);
  serverTimed.place(480, kT0 + 10ms);
  EXPECT_EQ(serverTimed.place(480, kT0 + 23200us).first, kT0 + 10ms + 100us);
}

TEST(CaptureClock, GrowsOnceAfterTheQuickPeriodThenLearnsTheArrivalsLag) {
  CaptureClock clock(kRate);
  auto arrival = kT0;
  int grown = 0;
  // One second of 10 ms chunks, on time.
  for (int i = 0; i < 100; ++i) {
    arrival += 10ms;
    grown += clock.place(480, arrival).grow ? 1 : 0;
  }
  EXPECT_EQ(grown, 1);
  EXPECT_TRUE(clock.steady());
  // Grown fragments come 100 ms late from now on: within the steady resync, the times keep
  // following the positions while they settle and learn, and the learnt lag is then allowed for.
  auto expected = *clock.next();
  for (int i = 0; i < 100; ++i) {
    arrival += 50ms;
    const auto placed = clock.place(2400, arrival + 100ms);
    ASSERT_EQ(placed.first, expected) << "chunk " << i;
    ASSERT_FALSE(placed.grow);
    expected += 50ms;
  }
}

// Audio held up (this process kept waiting, or the server) comes late and then all at once: it is
// placed where it was captured (give or take the slow draw towards the arrivals), so that a pause
// asked for after it was captured does not keep it. After a gap the times start afresh: arrivals
// read as they come at the second chunk, which tells a gap from a hold-up; arrivals by the
// server's clock at once.
TEST(CaptureClock, AudioHeldUpKeepsItsPositionsAndAGapStartsAfresh) {
  auto steadyClock = [](CaptureClock::Arrivals arrivals, Clock::time_point* arrival) {
    CaptureClock clock(kRate, arrivals);
    for (int i = 0; i < 100; ++i) clock.place(480, *arrival += 10ms);
    for (int i = 0; i < 100; ++i) clock.place(2400, *arrival += 50ms);  // settled and learnt
    return clock;
  };
  auto near = [](Clock::time_point a, Clock::time_point b) { return std::chrono::abs(a - b) <= 5ms; };
  {
    auto arrival = kT0;
    auto clock = steadyClock(CaptureClock::Arrivals::whenRead, &arrival);
    auto expected = *clock.next();
    arrival += 400ms;  // eight chunks held up, then all at once
    for (int i = 0; i < 8; ++i, expected += 50ms) {
      EXPECT_TRUE(near(clock.place(2400, arrival).first, expected)) << "held-up chunk " << i;
    }
    for (int i = 0; i < 4; ++i, expected += 50ms) {
      EXPECT_TRUE(near(clock.place(2400, arrival += 50ms).first, expected)) << "chunk " << i << " after it";
    }
  }
  {
    // Held up, and handed over in pieces of any size: a few frames that follow the late chunk at
    // once are no sign of a gap.
    auto arrival = kT0;
    auto clock = steadyClock(CaptureClock::Arrivals::whenRead, &arrival);
    auto expected = *clock.next();
    arrival += 400ms;
    EXPECT_TRUE(near(clock.place(2400, arrival).first, expected));
    expected += 50ms;
    EXPECT_TRUE(near(clock.place(3, arrival += 100us).first, expected));
    EXPECT_TRUE(near(clock.place(2397, arrival += 100us).first, expected + 62500ns));
  }
  struct Case {
    const char* label;
    CaptureClock::Arrivals arrivals;
    bool firstByPosition;  // the first chunk after the gap
  };
  const Case cases[] = {{"read as they come", CaptureClock::Arrivals::whenRead, true},
                        {"by the server's clock", CaptureClock::Arrivals::byServerClock, false}};
  for (const auto& c : cases) {
    auto arrival = kT0;
    auto clock = steadyClock(c.arrivals, &arrival);
    const auto position = *clock.next();
    arrival += 400ms;  // a gap: nothing captured for 400 ms
    const auto first = clock.place(2400, arrival += 50ms).first;
    EXPECT_TRUE(near(first, c.firstByPosition ? position : arrival - 50ms)) << c.label;
    const auto second = clock.place(2400, arrival += 50ms).first;
    EXPECT_TRUE(near(second, arrival - 50ms)) << c.label;
  }
}

template <typename T>
std::vector<std::byte> bytesOf(std::initializer_list<T> values) {
  std::vector<std::byte> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

TEST(SampleConversion, ConvertsEachFormatToFloat) {
  struct Case {
    const char* label;
    SampleFormat format;
    std::vector<std::byte> bytes;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"s16le",
       SampleFormat::s16le,
       bytesOf<int16_t>({0, 16384, -32768, 32767}),
       {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f}},
      {"s32le", SampleFormat::s32le, bytesOf<int32_t>({0, 1 << 30, INT32_MIN}), {0.0f, 0.5f, -1.0f}},
      // The high byte is ignored: only the low 24 bits are the sample.
      {"s24_32le",
       SampleFormat::s24_32le,
       bytesOf<uint32_t>({0x00400000u, 0xff800000u, 0x7f000000u}),
       {0.5f, -1.0f, 0.0f}},
      {"s24le",
       SampleFormat::s24le,
       {std::byte{0x00}, std::byte{0x00}, std::byte{0x40}, std::byte{0x00}, std::byte{0x00}, std::byte{0x80}},
       {0.5f, -1.0f}},
      {"float32le", SampleFormat::float32le, bytesOf<float>({0.25f, -0.75f}), {0.25f, -0.75f}},
  };
  for (const auto& c : cases) {
    std::vector<float> scratch;
    const float* out = toFloat(c.format, c.bytes.data(), c.expected.size(), scratch);
    EXPECT_EQ(std::vector<float>(out, out + c.expected.size()), c.expected) << c.label;
  }
}

TEST(SampleConversion, UnalignedFloatIsCopiedAndAlignedIsNot) {
  auto bytes = bytesOf<float>({0.0f, 0.5f, -0.5f});
  bytes.insert(bytes.begin(), std::byte{0});  // shift by one byte
  std::vector<float> scratch;
  const float* out = toFloat(SampleFormat::float32le, bytes.data() + 1, 3, scratch);
  EXPECT_EQ(out, scratch.data());
  EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{0.0f, 0.5f, -0.5f}));
  alignas(float) std::byte aligned[8] = {};
  EXPECT_EQ(toFloat(SampleFormat::float32le, aligned, 2, scratch), reinterpret_cast<const float*>(aligned));
}

TEST(SampleConversion, ChunksThatSplitFramesGiveTheSameFrames) {
  // Stereo s16: frames (1,2), (3,4), (5,6), cut at every odd place.
  const auto bytes = bytesOf<int16_t>({1, 2, 3, 4, 5, 6});
  ChunkConverter converter(SampleFormat::s16le, 2);
  std::vector<float> got;
  std::size_t offset = 0;
  for (const std::size_t cut : {3u, 2u, 6u, 1u}) {
    const auto frames = converter.convert(bytes.data() + offset, cut);
    got.insert(got.end(), frames.samples, frames.samples + frames.frames * 2);
    offset += cut;
  }
  std::vector<float> expected;
  for (int v = 1; v <= 6; ++v) expected.push_back(static_cast<float>(v) / 32768.0f);
  EXPECT_EQ(got, expected);
}

TEST(SampleConversion, LeadingSilenceCountsOnlyWhatSoundFollows) {
  struct Case {
    const char* label;
    std::vector<float> stereo;
    std::size_t expected;
  };
  const Case cases[] = {
      {"silence, then sound in one channel", {0, 0, -0.0f, 0, 0, 0.5f, 0.2f, 0.1f}, 2},
      {"sound at once", {0.1f, 0, 0, 0}, 0},
      {"silence only", {0, 0, 0, 0}, 0},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leadingSilence(c.stereo.data(), c.stereo.size() / 2, 2), c.expected) << c.label;
  }
}

// A gate's runs as (first frame, end frame, capture time).
struct GateRun {
  std::size_t begin, end;
  Clock::time_point captured;
  bool operator==(const GateRun&) const = default;
};
std::vector<GateRun> cut(DeliveryGate& gate, double firstFrame, std::size_t frames) {
  std::vector<GateRun> runs;
  gate.cut(at(firstFrame), frames, kRate,
           [&](std::size_t begin, std::size_t end, Clock::time_point captured) {
             runs.push_back({begin, end, captured});
           });
  return runs;
}

TEST(DeliveryGate, CutsAtThePauseAndTheResumeByCaptureTime) {
  DeliveryGate gate(true);
  // The pause falls inside frame 100 (the frame captured before it is kept), the resume inside the
  // next chunk's frame 40.
  EXPECT_TRUE(gate.set(false, at(100.5)));
  EXPECT_FALSE(gate.set(false, at(200)));  // already paused: nothing changes
  EXPECT_TRUE(gate.set(true, at(520)));
  EXPECT_EQ(cut(gate, 0, 480), (std::vector<GateRun>{{0, 101, at(0)}}));
  EXPECT_EQ(cut(gate, 480, 480),
            (std::vector<GateRun>{{40, 480, kT0 + durationOf(480, kRate) + durationOf(40, kRate)}}));
  // A change asked for with an earlier moment than the last applies no earlier than it.
  DeliveryGate late(true);
  late.set(false, at(300));
  late.set(true, at(100));
  late.set(false, at(200));  // takes effect at 300 as well
  EXPECT_EQ(cut(late, 0, 480), (std::vector<GateRun>{{0, 300, at(0)}}));
}

// A joining capture's audio starts after its leading silence and its last gap, once it flowed for
// the settle time; a silent output is taken as it is after the longest wait. Chunks of 2048 frames
// (one PipeWire period), mono.
TEST(JoiningAudio, StartsWhereTheAudioFlowsWithoutAGap) {
  using Step = JoiningAudio::Step;
  struct Chunk {
    bool sound;
    std::size_t first;                  // its first frame, counted from kT0
    std::optional<std::size_t> unseen;  // what the position says went by before it
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<Step> steps;
    std::size_t releasedFirst;  // the released audio's first and end frames (none: passed)
    std::size_t releasedEnd;
  };
  const std::vector<Case> cases = {
      {"an empty first period is left out",
       {{false, 0, {}}, {true, 2048, 0}, {true, 4096, 0}, {true, 6144, 0}},
       {Step::held, Step::held, Step::held, Step::released},
       2048,
       8192},
      {"a first buffer followed by missed cycles is left out",
       {{true, 0, {}}, {true, 6144, 4096}, {true, 8192, 0}, {true, 10240, 0}},
       {Step::held, Step::held, Step::held, Step::released},
       6144,
       12288},
      {"without a position, a gap in the arrivals counts",
       {{true, 0, {}}, {true, 4096, {}}, {true, 6144, {}}, {true, 8192, {}}},
       {Step::held, Step::held, Step::held, Step::released},
       4096,
       10240},
      {"a silent output is taken as it is after the longest wait",
       {{false, 0, {}},
        {false, 2048, 0},
        {false, 4096, 0},
        {false, 6144, 0},
        {false, 8192, 0},
        {false, 10240, 0},
        {false, 12288, 0},
        {false, 14336, 0}},
       {Step::held, Step::held, Step::held, Step::held, Step::held, Step::held, Step::held, Step::passed},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JoiningAudio joining(kRate, 1);
    std::vector<Step> steps;
    for (const auto& chunk : c.chunks) {
      const std::vector<float> samples(2048, chunk.sound ? 0.5f : 0.0f);
      steps.push_back(joining.add(samples.data(), samples.size(), at(static_cast<double>(chunk.first + 2048)),
                                  chunk.unseen));
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_FALSE(joining.joining());
    if (steps.back() != Step::released) continue;
    EXPECT_EQ(joining.released().size(), c.releasedEnd - c.releasedFirst);
    EXPECT_EQ(joining.releasedEnd(), at(static_cast<double>(c.releasedEnd)));
    EXPECT_TRUE(std::all_of(joining.released().begin(), joining.released().end(),
                            [](float sample) { return sample == 0.5f; }));
  }
}

// Items come out in order, across the ring's end, and a second thread sees each one whole.
TEST(SpscRing, HandsItemsOverInOrderAcrossItsEndAndBetweenThreads) {
  SpscRing<int> ring(6);  // made 8
  EXPECT_EQ(ring.capacity(), 8u);
  const std::vector<int> first = {1, 2, 3, 4, 5};
  ring.write(first.data(), first.size());
  std::vector<int> out(3);
  ring.read(out.data(), 3);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ring.writable(), 6u);
  const std::vector<int> second = {6, 7, 8, 9, 10, 11};  // runs over the end
  ring.write(second.data(), second.size());
  EXPECT_EQ(ring.writable(), 0u);
  out.resize(ring.readable());
  ring.read(out.data(), out.size());
  EXPECT_EQ(out, (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11}));

  constexpr int kCount = 100000;
  std::thread producer([&] {
    for (int next = 0; next < kCount;) {
      const int n = static_cast<int>(std::min<std::size_t>(ring.writable(), 3));
      std::vector<int> items(static_cast<std::size_t>(n));
      std::iota(items.begin(), items.end(), next);
      ring.write(items.data(), items.size());
      next += n;
    }
  });
  int expected = 0;
  while (expected < kCount) {
    std::vector<int> items(ring.readable());
    ring.read(items.data(), items.size());
    for (int item : items) ASSERT_EQ(item, expected++);
  }
  producer.join();
}

TEST(SampleBatcher, GathersAfterTheFirstSecondAndSilencesNaN) {
  struct Posted {
    std::size_t frames;
    Clock::time_point captured;
    std::vector<float> samples;
  };
  std::vector<Posted> posted;
  SampleBatcher batcher(kRate, 1, [&](const float* samples, std::size_t frames, Clock::time_point captured) {
    posted.push_back({frames, captured, std::vector<float>(samples, samples + frames)});
  });
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> chunk(480, 0.5f);
  chunk[0] = nan;
  chunk[1] = -inf;
  // The first second goes out chunk by chunk.
  for (int i = 0; i < 100; ++i) batcher.add(chunk.data(), 480, at(480.0 * i));
  ASSERT_EQ(posted.size(), 100u);
  EXPECT_EQ(posted[0].samples[0], 0.0f);
  EXPECT_EQ(posted[0].samples[1], 0.0f);
  EXPECT_EQ(posted[0].samples[2], 0.5f);
  posted.clear();
  // Then 100 ms at a time.
  for (int i = 100; i < 115; ++i) batcher.add(chunk.data(), 480, at(480.0 * i));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].frames, 4800u);
  EXPECT_EQ(posted[0].captured, at(48000));
  // A run that does not follow (a pause) starts a buffer of its own.
  batcher.add(chunk.data(), 480, at(480.0 * 115 + 480));
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].frames, 480u * 5);
  batcher.flush();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[2].captured, at(480.0 * 116));
  for (const auto& buffer : posted) {
    for (float sample : buffer.samples) ASSERT_TRUE(std::isfinite(sample));
  }
}

// A mono capture whose audio is 1 and whose silence is 0, as runs (first frame, frames, value).
TEST(GapFiller, SilenceStandsForAGapOnceTheAudioAfterItShowsItWasNoHoldUp) {
  struct Run {
    long long frame;
    std::size_t frames;
    float value;
    bool operator==(const Run&) const = default;
  };
  std::vector<Run> runs;
  GapFiller filler(kRate, 1, [&](const float* samples, std::size_t frames, Clock::time_point first) {
    const auto frame = std::llround(std::chrono::duration<double>(first - kT0).count() * kRate);
    runs.push_back({frame, frames, frames > 0 ? samples[0] : -1.0f});
  });
  const std::vector<float> audio(4800, 1.0f);
  // Chunks of 480 frames placed at frame `at`, the clock having expected frame `expected`.
  auto add = [&](double at, double expected, std::size_t frames = 480) {
    filler.add(audio.data(), frames, ::at(at), ::at(expected));
  };
  struct Case {
    const char* label;
    std::function<void()> steps;
    std::vector<Run> expected;
  };
  const Case cases[] = {
      {"a gap, then 300 ms of audio at its pace: silence, then the audio",
       [&] {
         add(480, 480);
         add(3360, 960);  // 2400 frames later than expected
         for (int i = 1; i < 30; ++i) add(3360 + 480.0 * i, 3360 + 480.0 * i);
       },
       {{480, 480, 1}, {960, 2400, 0}, {3360, 14400, 1}}},
      {"a gap, then the clock steps back: a hold-up, no silence",
       [&] {
         add(480, 480);
         add(3360, 960);
         add(1440, 3840);  // 2400 frames earlier than expected
       },
       {{480, 480, 1}, {3360, 480, 1}, {1440, 480, 1}}},
      {"a stop while the gap is not sure: the audio without the silence",
       [&] {
         add(480, 480);
         add(3360, 960);
         filler.flush();
       },
       {{480, 480, 1}, {3360, 480, 1}}},
      {"a hole: silence at once",
       [&] {
         add(480, 480);
         filler.hole(::at(960), 240);
         add(1200, 1200);
       },
       {{480, 480, 1}, {960, 240, 0}, {1200, 480, 1}}},
      {"longer than a second: left out",
       [&] {
         add(480, 480);
         add(960 + 48001, 960);
       },
       {{480, 480, 1}, {48961, 480, 1}}},
  };
  for (const auto& c : cases) {
    runs.clear();
    c.steps();
    EXPECT_EQ(runs, c.expected) << c.label;
    EXPECT_FALSE(filler.holding()) << c.label;
  }
}

// Two captures of a tone-less fixture: capture 1's samples are 1, capture 2's are 2, silence 0.
class OutputSwitchTest : public testing::Test {
 protected:
  // Where a run begins, in frames from kT0 (the times carry the clock's rounding).
  struct Delivered {
    long long frame;
    std::size_t frames;
    float value;
    bool operator==(const Delivered&) const = default;
  };

  void audio(OutputSwitch::CaptureId id, double firstFrame, std::size_t frames) {
    const std::vector<float> samples(frames, static_cast<float>(id));
    switch_->audio(id, samples.data(), frames, at(firstFrame));
  }
  static Delivered run(long long firstFrame, std::size_t frames, float value) {
    return {firstFrame, frames, value};
  }
  static long long frameOf(Clock::time_point captured) {
    return std::llround(std::chrono::duration<double>(captured - kT0).count() * kRate);
  }

  std::unique_ptr<OutputSwitch> makeSwitch() {
    return std::make_unique<OutputSwitch>(
        kRate, 1,
        [this](const float* samples, std::size_t frames, Clock::time_point captured) {
          for (std::size_t i = 1; i < frames; ++i) ASSERT_EQ(samples[i], samples[0]);
          delivered_.push_back({frameOf(captured), frames, samples[0]});
        },
        [this](OutputSwitch::CaptureId id) { retired_.push_back(id); }, [this] { return now_; });
  }

  Clock::time_point now_ = kT0;
  std::vector<Delivered> delivered_;
  std::vector<OutputSwitch::CaptureId> retired_;
  std::unique_ptr<OutputSwitch> switch_ = makeSwitch();
};

TEST_F(OutputSwitchTest, SplicesAtTheIncomingCapturesFirstAudio) {
  switch_->start(1);
  audio(1, 0, 480);
  switch_->beginIncoming(2);
  audio(2, 700, 2400);  // held while it opens
  EXPECT_EQ(switch_->phase(), OutputSwitch::Phase::opening);
  EXPECT_TRUE(switch_->opened(2));
  EXPECT_EQ(switch_->phase(), OutputSwitch::Phase::ready);
  audio(1, 480, 480);  // reaches frame 700: delivered up to it
  EXPECT_EQ(switch_->current(), 1u) << "less than the settle span is held";
  audio(2, 3100, 2400);  // 100 ms held: the switch
  EXPECT_EQ(delivered_, (std::vector<Delivered>{run(0, 480, 1), run(480, 220, 1), run(700, 2400, 2),
                                                run(3100, 2400, 2)}));
  EXPECT_EQ(retired_, (std::vector<OutputSwitch::CaptureId>{1}));
  EXPECT_EQ(switch_->current(), 2u);
  EXPECT_EQ(switch_->phase(), OutputSwitch::Phase::steady);
  audio(1, 960, 480);  // the retired capture is not delivered
  EXPECT_EQ(delivered_.size(), 4u);
}

TEST_F(OutputSwitchTest, HeldAudioMovesBackWhereTheIncomingTimesStepBack) {
  switch_->start(1);
  audio(1, 0, 480);
  switch_->beginIncoming(2);
  switch_->opened(2);
  audio(2, 700, 2400);
  audio(2, 3090, 2400);  // 10 frames before the first one's end: it began at 690
  audio(1, 480, 480);
  EXPECT_EQ(delivered_, (std::vector<Delivered>{run(0, 480, 1), run(480, 210, 1), run(690, 2400, 2),
                                                run(3090, 2400, 2)}));
}

TEST_F(OutputSwitchTest, AudioBothCapturesHaveIsDeliveredOnce) {
  switch_->start(1);
  audio(1, 0, 960);
  switch_->beginIncoming(2);
  switch_->opened(2);
  audio(2, 500, 4800);  // frames 500..959 were delivered already: the switch is due at once
  EXPECT_EQ(delivered_, (std::vector<Delivered>{run(0, 960, 1), run(960, 4340, 2)}));

  // Held audio that all came before the old capture's end (the switch made when it waited its
  // longest): what follows it is cut there too.
  delivered_.clear();
  switch_->beginIncoming(3);
  switch_->opened(3);
  audio(2, 5300, 480);
  audio(3, 5400, 120);
  now_ += timings::kSwitchWait;
  audio(3, 5520, 120);
  EXPECT_EQ(switch_->current(), 3u);
  audio(3, 5640, 480);
  EXPECT_EQ(delivered_, (std::vector<Delivered>{run(5300, 480, 2), run(5780, 340, 3)}));
}

TEST_F(OutputSwitchTest, GapAfterALostOutputIsSilence) {
  struct Case {
    const char* label;
    double incomingFirst;  // frame of the incoming capture's first audio
    std::vector<Delivered> expected;
  };
  const Case cases[] = {
      {"filled", 480 + 2400, {run(0, 480, 1), run(480, 2400, 0), run(2880, 480, 2)}},
      {"longer than a second: left", 480 + 48001, {run(0, 480, 1), run(48481, 480, 2)}},
  };
  for (const auto& c : cases) {
    delivered_.clear();
    switch_ = makeSwitch();
    switch_->start(1);
    audio(1, 0, 480);
    switch_->lost(1);
    EXPECT_TRUE(switch_->currentLost()) << c.label;
    switch_->beginIncoming(2);
    switch_->opened(2);
    audio(2, c.incomingFirst, 480);
    EXPECT_EQ(delivered_, c.expected) << c.label;
    EXPECT_FALSE(switch_->currentLost()) << c.label;
  }
}

TEST_F(OutputSwitchTest, HeldAudioWaitsAtMostTheSwitchWaitAndWhatDidNotComeIsSilence) {
  switch_->start(1);
  audio(1, 0, 480);
  switch_->beginIncoming(2);
  switch_->opened(2);
  audio(2, 4800, 480);  // the current capture never reaches frame 4800
  now_ += timings::kSwitchWait - 1ms;
  audio(2, 5280, 480);
  EXPECT_EQ(switch_->current(), 1u);
  now_ += 1ms;
  audio(2, 5760, 480);
  EXPECT_EQ(switch_->current(), 2u);
  // The recording keeps its length: the current capture's audio that came too late is silence.
  EXPECT_EQ(delivered_, (std::vector<Delivered>{run(0, 480, 1), run(480, 4320, 0), run(4800, 480, 2),
                                                run(5280, 480, 2), run(5760, 480, 2)}));
  audio(1, 480, 4320);  // and is not delivered on top
  EXPECT_EQ(delivered_.size(), 5u);
}

// A pause or the stop cuts delivery: no further audio may come to make a switch whose audio is
// held, so the cut makes it, up to the cut's moment.
TEST_F(OutputSwitchTest, ACutMakesAHeldSwitchUpToItsMoment) {
  struct Case {
    const char* label;
    double cut;  // frame of the pause or stop
    std::vector<Delivered> expected;
  };
  const Case cases[] = {
      {"after the held audio", 2400, {run(0, 480, 1), run(480, 480, 0), run(960, 480, 2), run(1440, 480, 2)}},
      {"within it", 1200, {run(0, 480, 1), run(480, 480, 0), run(960, 240, 2)}},
      {"before it", 720, {run(0, 480, 1), run(480, 240, 0)}},
  };
  for (const auto& c : cases) {
    delivered_.clear();
    retired_.clear();
    switch_ = makeSwitch();
    switch_->start(1);
    audio(1, 0, 480);
    switch_->beginIncoming(2);
    switch_->opened(2);
    audio(2, 960, 480);
    audio(2, 1440, 480);
    EXPECT_FALSE(switch_->pause(at(c.cut))) << c.label;
    EXPECT_EQ(switch_->current(), 1u) << c.label;
    switch_->flush();
    EXPECT_EQ(switch_->current(), 2u) << c.label;
    EXPECT_EQ(retired_, (std::vector<OutputSwitch::CaptureId>{1})) << c.label;
    EXPECT_EQ(delivered_, c.expected) << c.label;
  }
}

TEST_F(OutputSwitchTest, PauseWhileOpeningDropsWhatWasHeldAndResumeMakesAWaitingSwitch) {
  switch_->start(1);
  switch_->beginIncoming(2);
  audio(2, 0, 480);
  EXPECT_FALSE(switch_->pause(at(0)));
  EXPECT_TRUE(switch_->pause(at(480)));  // the one owner of "paused"
  EXPECT_EQ(switch_->phase(), OutputSwitch::Phase::replaying);
  audio(2, 480, 480);  // not kept: the pause is applied to the capture once open
  EXPECT_TRUE(switch_->opening(2));
  EXPECT_TRUE(switch_->opened(2));
  EXPECT_FALSE(switch_->opening(2));
  EXPECT_EQ(switch_->current(), 1u);
  // No audio came before the resume: the switch is made there, with no audio of either between.
  switch_->resume(at(48000));
  EXPECT_EQ(switch_->current(), 2u);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_FALSE(switch_->paused());
}

// Changes of output faster than a switch is made (a headset that reconnects): the current capture's
// audio past the moment of a switch that a later change gave up is delivered all the same.
TEST_F(OutputSwitchTest, AGivenUpSwitchLosesNoneOfTheCurrentCapturesAudio) {
  const struct {
    const char* label;
    std::function<void(OutputSwitch&)> giveUp;
  } cases[] = {
      {"superseded", [](OutputSwitch& s) { s.beginIncoming(3); }},
      {"dropped", [](OutputSwitch& s) { s.dropIncoming(); }},
  };
  for (const auto& c : cases) {
    delivered_.clear();
    switch_ = makeSwitch();
    switch_->start(1);
    audio(1, 0, 480);
    switch_->beginIncoming(2);
    switch_->opened(2);
    audio(2, 960, 480);  // held: less than the settle span
    audio(1, 480, 960);  // up to frame 960 delivered, the rest waits for the switch
    c.giveUp(*switch_);
    audio(1, 1440, 480);
    EXPECT_EQ(switch_->current(), 1u) << c.label;
    EXPECT_EQ(delivered_,
              (std::vector<Delivered>{run(0, 480, 1), run(480, 480, 1), run(960, 480, 1), run(1440, 480, 1)}))
        << c.label;
  }
}

TEST_F(OutputSwitchTest, ALaterChangeSupersedesAnIncomingCapture) {
  switch_->start(1);
  EXPECT_EQ(switch_->beginIncoming(2), std::nullopt);
  audio(2, 0, 480);
  EXPECT_EQ(switch_->beginIncoming(3), 2u);
  EXPECT_FALSE(switch_->opened(2));
  audio(2, 480, 480);
  EXPECT_TRUE(switch_->opened(3));
  EXPECT_EQ(switch_->dropIncoming(), 3u);
  EXPECT_EQ(switch_->phase(), OutputSwitch::Phase::steady);
  EXPECT_TRUE(delivered_.empty());
}

// Mono inputs of constant value into the mix, delivered as (first frame, frames, value) runs of
// equal samples.
TEST(StreamMix, SumsTheInputsByCaptureTimeAndLeavesOutWhatCameTooLate) {
  struct Run {
    long long frame;
    std::size_t frames;
    float value;
    bool operator==(const Run&) const = default;
  };
  std::vector<Run> runs;
  StreamMix mix(kRate, 1, kT0);
  auto deliver = [&](const float* samples, std::size_t frames, Clock::time_point first) {
    const auto frame = std::llround(std::chrono::duration<double>(first - kT0).count() * kRate);
    for (std::size_t i = 0; i < frames; ++i) {
      if (!runs.empty() && runs.back().value == samples[i] &&
          runs.back().frame + static_cast<long long>(runs.back().frames) ==
              frame + static_cast<long long>(i)) {
        ++runs.back().frames;
      } else {
        runs.push_back({frame + static_cast<long long>(i), 1, samples[i]});
      }
    }
  };
  auto add = [&](double firstFrame, std::size_t frames, float value) {
    const std::vector<float> samples(frames, value);
    mix.add(samples.data(), frames, at(firstFrame));
  };
  add(480, 960, 1.0f);   // one stream
  add(960, 960, 0.25f);  // another, overlapping it
  mix.until(at(1200), deliver);
  // Silence before the first, the sum where both play.
  EXPECT_EQ(runs, (std::vector<Run>{{0, 480, 0.0f}, {480, 480, 1.0f}, {960, 240, 1.25f}}));
  runs.clear();
  add(1000, 400, 0.5f);  // partly for moments gone out: only what follows them counts
  add(0, 480, 0.5f);     // wholly too late
  mix.until(at(2400), deliver);
  EXPECT_EQ(runs,
            (std::vector<Run>{{1200, 200, 1.75f}, {1400, 40, 1.25f}, {1440, 480, 0.25f}, {1920, 480, 0.0f}}));
  EXPECT_EQ(mix.next(), at(2400));
  // Long stretches go out in pieces of the silence's length, one after another.
  std::vector<std::size_t> pieces;
  mix.until(at(2400 + 48000), [&](const float*, std::size_t frames, Clock::time_point first) {
    EXPECT_EQ(first, at(2400.0 + 4800.0 * static_cast<double>(pieces.size())));
    pieces.push_back(frames);
  });
  EXPECT_EQ(pieces, std::vector<std::size_t>(10, 4800));
}

}  // namespace
