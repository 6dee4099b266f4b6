/*
 * Runs one capture stream as a small state machine (idle, capturing, paused, failed) whose changes
 * are made on the control strand, to which the public start and stop post their work. The follow
 * rule decides what to capture; carryOut() turns its decisions into calls on the driver, the
 * switch and the silence, and sets the timer that asks the rule again. Audio takes the other path:
 * from the switch through deliver() into the batcher, then through post() to the registered
 * output's strand. A microphone is a second stream of the same class, with its own driver and
 * strand, steered by the first. The gates, the mix and the output each have their own mutex,
 * because they are touched off the strand too.
 */
#include "platform/capture/capture_stream.h"

#include <asio/post.hpp>
#include <cerrno>

#include "platform/capture/timings.h"
#include "platform/server_timeout.h"

namespace platform::capture {
namespace {

// Default output falls out of the switch because it has two forms: followed whole, or with some
// applications left out. A display source without a display gives an empty name here; start() then
// refuses the stream, as display_ is null as well.
FollowRule::Source sourceOf(const SCContentFilter& filter) {
  using Kind = FollowRule::Source::Kind;
  switch (filter.source()) {
    case SCAudioSource::display:
      return FollowRule::Source{Kind::namedOutput, filter.display() ? filter.display()->name : "", {}};
    case SCAudioSource::applications:
      return FollowRule::Source{Kind::applications, "", filter.includingApplications()};
    case SCAudioSource::defaultOutput:
      break;
  }
  if (filter.excludingApplications().empty()) return FollowRule::Source{};
  return FollowRule::Source{Kind::defaultOutputExcept, "", filter.excludingApplications()};
}

}  // namespace

// Hands the real work to the other constructor, which makes no microphone, so the nesting ends
// after one level. The delegate is copied there because the microphone may still need it below.
CaptureStream::CaptureStream(const SCContentFilter& filter, const SCStreamConfiguration& configuration,
                             std::weak_ptr<SCStreamDelegate> delegate, std::shared_ptr<CaptureDriver> driver,
                             std::shared_ptr<CaptureDriver> microphoneDriver)
    : CaptureStream(filter.display(), SCStreamOutputType::audio, sourceOf(filter), configuration.sampleRate(),
                    configuration.channelCount(), delegate, std::move(driver)) {
  if (configuration.captureMicrophone() && microphoneDriver) {
    // The microphone has no display, records one channel whatever the configuration says, and
    // shares the output's sample rate.
    microphone_.reset(new CaptureStream(nullptr, SCStreamOutputType::microphone,
                                        FollowRule::Source{FollowRule::Source::Kind::defaultInput, "", {}},
                                        sampleRate_, 1, std::move(delegate), std::move(microphoneDriver)));
  }
}

// The callbacks given to the batcher and the switch hold a bare this: both are members and end
// with the stream. Timers are bound to the control strand, so their handlers never run beside
// other work on it.
CaptureStream::CaptureStream(SCDisplayRef display, SCStreamOutputType type, FollowRule::Source source,
                             std::int64_t sampleRate, std::int64_t channelCount,
                             std::weak_ptr<SCStreamDelegate> delegate, std::shared_ptr<CaptureDriver> driver)
    : display_(std::move(display)),
      type_(type),
      sampleRate_(sampleRate),
      channelCount_(channelCount),
      delegate_(std::move(delegate)),
      driver_(std::move(driver)),
      control_(asio::make_strand(DispatchQueue::global().executor())),
      batcher_(sampleRate_, channelCount_,
               [this](const float* samples, std::size_t frames, Clock::time_point captured) {
                 post(samples, frames, captured);
               }),
      switch_(
          sampleRate_, channelCount_,
          [this](const float* samples, std::size_t frames, Clock::time_point captured) {
            deliver(samples, frames, captured);
          },
          [this](CaptureId id) { retire(id); }),
      rule_(std::move(source), [] { return serverTimeout(); }),
      wake_(control_),
      silenceTick_(control_),
      mixTick_(control_) {}

CaptureStream::~CaptureStream() {
  // No audio reaches this stream from now on; the driver closes the rest on the strand, where its
  // own handlers run.
  driver_->mute();
  // The handler owns the driver and not the stream, which is gone by the time it runs.
  asio::post(control_, [driver = driver_] { driver->stop(); });
}

// Makes the change only if it is one of the five known ones, and otherwise leaves the state alone
// and returns false. Nothing leads out of failed, and idle cannot fail; fail() relies on the false
// to act once.
bool CaptureStream::enter(State next) {
  const bool known = (state_ == State::idle && next == State::capturing) ||
                     (state_ == State::capturing && next == State::paused) ||
                     (state_ == State::paused && next == State::capturing) ||
                     ((state_ == State::capturing || state_ == State::paused) && next == State::failed);
  if (known) state_ = next;
  return known;
}

bool CaptureStream::addStreamOutput(std::weak_ptr<SCStreamOutput> output, SCStreamOutputType type,
                                    DispatchQueue* sampleHandlerQueue, Error* error) {
  if (type == SCStreamOutputType::microphone && microphone_) {
    {
      std::lock_guard guard(microphone_->outputMutex_);
      // post() reads owner_ with this same mutex held. The pointer is weak because the outer
      // stream already owns the microphone, and two strong ones would keep both alive for good.
      microphone_->owner_ = weak_from_this();
    }
    return microphone_->addStreamOutput(std::move(output), type, sampleHandlerQueue, error);
  }
  std::lock_guard guard(outputMutex_);
  const auto refused = registerOutput(output_, std::move(output), type, sampleHandlerQueue, type_);
  if (refused && error != nullptr) *error = Error(kCaptureErrorDomain, EINVAL, *refused);
  return !refused;
}

// The time is taken at the call, so a wait for the strand does not move the start. The microphone
// starts only after the output did, from the same moment, and the completion runs on the global
// queue to keep the caller's code off the strand.
void CaptureStream::startCapture(Completion completion) {
  asio::post(control_,
             [self = shared_from_this(), completion = std::move(completion), at = Clock::now()]() mutable {
               auto error = self->start(at);
               if (!error && self->microphone_) self->microphone_->startAt(at);
               if (!completion) return;
               DispatchQueue::global().async(
                   [completion = std::move(completion), error = std::move(error)]() { completion(error); });
             });
}

// The completion comes last of a chain: this stream stops, its gathered audio goes through its
// output's strand, then the same is done for the microphone. The chain runs without a completion
// too, since it also flushes the audio.
void CaptureStream::stopCapture(Completion completion) {
  asio::post(control_,
             [self = shared_from_this(), completion = std::move(completion), at = Clock::now()]() mutable {
               if (self->microphone_) self->microphone_->stopAt(at);
               auto error = self->stop(at);
               self->afterAudio([microphone = self->microphone_, completion = std::move(completion),
                                 error = std::move(error)]() mutable {
                 auto done = [completion = std::move(completion), error = std::move(error)]() {
                   if (completion) completion(error);
                 };
                 if (!microphone) return done();
                 // Its stop came first on its strand: what it captured before is on its way.
                 asio::post(microphone->control_, [microphone, done = std::move(done)]() mutable {
                   microphone->afterAudio(std::move(done));
                 });
               });
             });
}

// From idle this opens the first capture; from paused it only lets audio through again, as the
// captures stayed open. If the driver fails to start, the state remains idle and the next call
// tries from the beginning.
std::optional<Error> CaptureStream::start(Clock::time_point at) {
  switch (state_) {
    case State::idle: {
      const bool input = type_ == SCStreamOutputType::microphone;
      if (!display_ && !input) return Error(kCaptureErrorDomain, EINVAL, "The filter names no output");
      const bool streams = rule_.source().streams();
      // The applications' streams join the mix as they come; the display is the first capture of
      // the others; the input's first is silence until the graph names the default input.
      const CaptureTarget target = streams ? CaptureTarget::mix()
                                   : input ? CaptureTarget::silence()
                                           : CaptureTarget{CaptureTarget::Kind::monitor, display_->name,
                                                           display_->monitorSourceName, 0};
      const CaptureId first = rule_.firstCapture(target);
      {
        std::lock_guard guard(gatesMutex_);
        // A start that failed before may have left its gate here. The gate and the switch must be
        // ready before the driver starts, because audio can come on its thread before start()
        // returns.
        gates_.clear();
        gates_.emplace(first, DeliveryGate(true));
        delivering_ = true;
      }
      switch_.start(first);
      // Shares ownership with the stream, but the driver takes it as a weak pointer and so does
      // not keep the stream alive.
      const std::shared_ptr<DriverEvents> events(shared_from_this(), static_cast<DriverEvents*>(this));
      std::optional<CaptureDriver::First> opened;
      // The mix and the silence are made by this stream, so the driver then starts without a first
      // capture.
      if (target.ofTheServer()) opened = CaptureDriver::First{first, target};
      if (auto error = driver_->start(control_, events, opened, streams, sampleRate_, channelCount_))
        return error;
      enter(State::capturing);
      if (input) {
        silence_.emplace(first, SilenceCapture(sampleRate_, channelCount_, Clock::now()));
        keepSilence();
      }
      if (streams) {
        std::lock_guard guard(mixMutex_);
        // Its first moments go out at once, for the recorder's start watchdog; they were captured
        // before the start, which the recorder leaves out.
        mix_.emplace(sampleRate_, channelCount_, Clock::now() - timings::kMixDelay - timings::kMixTick);
        mixId_ = first;
      }
      rule_.started(Clock::now());
      carryOut();
      if (streams) keepMixing();
      return std::nullopt;
    }
    case State::paused:
      setDelivering(true, at);
      switch_.resume(at);
      enter(State::capturing);
      rule_.resumed(Clock::now());  // a change while paused may not have been told
      carryOut();
      return std::nullopt;
    case State::capturing:
      return std::nullopt;
    case State::failed:
      return endedError();
  }
  return endedError();
}

// Stopping pauses: the driver stays connected, so a later start() can resume. Stopping again while
// paused, or before any start, is no error.
std::optional<Error> CaptureStream::stop(Clock::time_point at) {
  switch (state_) {
    case State::idle:
      return std::nullopt;
    case State::failed:
      return endedError();
    case State::paused:
      switch_.flush();
      return std::nullopt;
    case State::capturing:
      setDelivering(false, at);
      switch_.pause(at);
      enter(State::paused);
      // Audio captured before the stop may still be on its way. The wait for it comes after the
      // gates and the switch know the time, and before the flush, which would otherwise miss it.
      drain(switch_.current(), at);
      // A switch whose new audio waits is made here: no further audio may come to make it.
      switch_.flush();
      return std::nullopt;
  }
  return std::nullopt;
}

void CaptureStream::setDelivering(bool delivering, Clock::time_point at) {
  std::lock_guard guard(gatesMutex_);
  // Kept beside the gates so that a capture opened during a pause gets a gate in the same position
  // as the others.
  delivering_ = delivering;
  for (auto& [id, gate] : gates_) gate.set(delivering, at);
}

FollowRule::Captures CaptureStream::captures() const {
  const auto roles = switch_.roles();
  return FollowRule::Captures{roles.current, roles.currentGone, roles.incoming};
}

// Carries out the rule's decisions in order, then sets the timer for the moment the rule next
// wants to be asked. It has to follow each call that may leave the rule with new decisions.
void CaptureStream::carryOut() {
  for (auto& decision : rule_.take()) {
    switch (decision.kind) {
      case FollowRule::Decision::Kind::open: {
        {
          std::lock_guard guard(gatesMutex_);
          gates_.emplace(decision.id, DeliveryGate(delivering_));
        }
        // Its audio is held from the first on; a later change supersedes a switch not yet made.
        if (const auto superseded = switch_.beginIncoming(decision.id)) close(*superseded);
        if (decision.target.ofTheServer()) {
          driver_->open(decision.id, decision.target);
          break;
        }
        // No driver will answer for silence, so it is reported as opened at once.
        silence_.emplace(decision.id, SilenceCapture(sampleRate_, channelCount_, Clock::now()));
        switch_.opened(decision.id);
        keepSilence();
        break;
      }
      case FollowRule::Decision::Kind::drop: {
        // The roles are read afresh, since the switch may have been made after the rule decided.
        // For example, capture 2 may have been incoming then and be current now: it is marked
        // lost, and a new look at the graph lets the rule choose again.
        const auto roles = switch_.roles();
        if (roles.incoming == decision.id) {
          switch_.dropIncoming();
          close(decision.id);
        } else if (roles.current == decision.id && !roles.currentGone) {
          // The switch made it current meanwhile: it is the current capture that went.
          switch_.lost(decision.id);
          driver_->lookAgain(false);
        }
        break;
      }
      case FollowRule::Decision::Kind::join: {
        {
          std::lock_guard guard(mixMutex_);
          // Noted before the opening, so that the set already holds the capture when its first
          // audio comes. A member of the mix gets no gate of its own.
          members_.insert(decision.id);
        }
        driver_->open(decision.id, decision.target);
        break;
      }
      case FollowRule::Decision::Kind::leave:
        close(decision.id);
        break;
      case FollowRule::Decision::Kind::lose:
        switch_.lost(decision.id);
        break;
      case FollowRule::Decision::Kind::lookAgain:
        driver_->lookAgain(decision.fresh);
        break;
      case FollowRule::Decision::Kind::ping:
        driver_->ping();
        break;
      case FollowRule::Decision::Kind::fail:
        fail(decision.error);
        // The driver is stopped by now, so the decisions left over have nothing to act on.
        return;
    }
  }
  const auto when = rule_.wake();
  if (!when || state_ == State::failed) return;
  // Setting a new time cancels the wait before it, whose handler then gets an error and does
  // nothing. So one wait at most is pending, and it does not keep the stream alive.
  wake_.expires_at(*when);
  wake_.async_wait([weakSelf = weak_from_this()](const std::error_code& error) {
    auto self = weakSelf.lock();
    if (!error && self) self->tick();
  });
}

void CaptureStream::tick() {
  rule_.tick(captures(), Clock::now());
  carryOut();
}

// Serves members of the mix, the silence and the driver's captures alike; erasing an id that a set
// does not hold does nothing. No mutex is held over the driver's close(), during which audio may
// still come, and the gate goes only after it. The rule hears of it last.
void CaptureStream::close(CaptureId id) {
  {
    std::lock_guard guard(mixMutex_);
    members_.erase(id);
  }
  if (silence_ && silence_->first == id) {
    silence_.reset();
    silenceTick_.cancel();
  } else {
    driver_->close(id);
  }
  {
    std::lock_guard guard(gatesMutex_);
    gates_.erase(id);
  }
  rule_.closed(id);
}

// Follows a switch made by the audio. The rule learns of the new current capture before the old
// one is closed, and what it decides from both is carried out at the end. After a failure
// everything is closed already.
void CaptureStream::retired(CaptureId id) {
  if (state_ == State::failed) return;
  rule_.switched(id, switch_.current());
  close(id);
  carryOut();
  noteAvailability();
}

// Reports the failure once, after the audio captured before it. Nothing is recorded any more: no
// other source may stand in for the outputs.
void CaptureStream::fail(const Error& error) {
  if (!enter(State::failed)) return;
  const bool input = type_ == SCStreamOutputType::microphone;
  // Kept for later calls of start and stop, which return this same error.
  failure_ = error;
  wake_.cancel();
  silence_.reset();
  silenceTick_.cancel();
  mixTick_.cancel();
  {
    std::lock_guard guard(mixMutex_);
    mix_.reset();
    members_.clear();
  }
  driver_->stop();
  {
    std::lock_guard guard(gatesMutex_);
    gates_.clear();
  }
  // The microphone's failure leaves the output's recording going, without it.
  if (input) {
    tellAvailable(false);
    return;
  }
  std::weak_ptr<CaptureStream> weakSelf = weak_from_this();
  // Sent behind the last audio, so the delegate hears of the failure after the output got what was
  // captured before it. If the stream or the delegate is gone by then, nothing is told.
  afterAudio([weakSelf, delegate = delegate_, error]() {
    auto self = weakSelf.lock();
    auto receiver = delegate.lock();
    if (self && receiver) receiver->stream(*self, error);
  });
}

std::optional<Error> CaptureStream::endedError() const {
  return failure_ ? *failure_ : Error(kCaptureErrorDomain, EBADFD, "The capture has ended");
}

// What is gathered goes out, and work follows it through the output's strand (on the global queue
// without an output).
void CaptureStream::afterAudio(std::function<void()> work) {
  // Holding the mutex over both steps keeps deliver() from adding audio between the flush and the
  // work.
  std::lock_guard guard(outputMutex_);
  if (!output_) return DispatchQueue::global().async(std::move(work));
  batcher_.flush();
  asio::post(output_->strand, std::move(work));
}

// Audio that comes while no output is registered is dropped.
void CaptureStream::deliver(const float* samples, std::size_t frames, Clock::time_point captured) {
  std::lock_guard guard(outputMutex_);
  if (output_) batcher_.add(samples, frames, captured);
}

// Only posts, because closing calls the driver, whose operations belong on the control strand.
void CaptureStream::retire(CaptureId id) {
  asio::post(control_, [weakSelf = weak_from_this(), id]() {
    if (auto self = weakSelf.lock()) self->retired(id);
  });
}

// Runs with outputMutex_ held by deliver() or afterAudio(), which both made sure that output_ is
// set. Microphone audio is handed over in the name of the outer stream, the one its output was
// added to.
void CaptureStream::post(const float* samples, std::size_t frames, Clock::time_point captured) {
  const auto face = type_ == SCStreamOutputType::microphone ? owner_ : weak_from_this();
  postAudio(*output_, face, samples, frames, sampleRate_, channelCount_, captured, type_);
}

}  // namespace platform::capture
