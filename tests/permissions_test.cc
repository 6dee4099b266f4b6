// The permission check against private PulseAudio and PipeWire servers, and against servers that
// are absent or never answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

#include "platform/capture_backend.h"
#include "support/sound_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SoundServer;
using testsupport::SoundServerKind;

struct Answers {
  bool preflight;
  bool request;
};

// Both answers, or none when either call hangs.
std::optional<Answers> askBoth() {
  // launch::async starts a thread at once; a deferred task would not run before get(), and
  // wait_for would not report it ready. The braces evaluate from left to right, so preflight is
  // asked before request.
  auto answers = std::async(std::launch::async, [] {
    return Answers{platform::CGPreflightScreenCaptureAccess(), platform::CGRequestScreenCaptureAccess()};
  });
  if (answers.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return answers.get();
}

class PermissionTest : public testing::TestWithParam<SoundServerKind> {
 protected:
  SoundServer server_;
};

TEST_P(PermissionTest, GrantedWhenAnOutputCanBeRecorded) {
  ASSERT_TRUE(server_.start(GetParam(), 1));
  // The checks take no arguments and find the server through the environment, so this has to come
  // before askBoth().
  server_.setProcessEnvironment();
  auto answers = askBoth();
  ASSERT_TRUE(answers);
  EXPECT_TRUE(answers->preflight);
  EXPECT_TRUE(answers->request);
}

TEST_P(PermissionTest, DeniedWithoutOutputs) {
  // The server does run here, so the denial is due to the missing output and not to a missing
  // server.
  ASSERT_TRUE(server_.start(GetParam(), 0));
  server_.setProcessEnvironment();
  auto answers = askBoth();
  ASSERT_TRUE(answers);
  EXPECT_FALSE(answers->preflight);
  EXPECT_FALSE(answers->request);
}

INSTANTIATE_TEST_SUITE_P(Servers, PermissionTest,
                         testing::Values(SoundServerKind::pulse, SoundServerKind::pipewire_pulse,
                                         SoundServerKind::pipewire),
                         [](const auto& info) { return testsupport::toString(info.param); });

// A socket that accepts connections (the kernel's backlog does) and never says a word.
class SilentServer {
 public:
  SilentServer() {
    char pattern[] = "/tmp/sar-silent-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    path_ = dir_ + "/native";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  bool listening() const { return fd_ >= 0; }
  std::string pulseServer() const { return "unix:" + path_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(PermissionWithoutServer, DeniedWhenNothingListensOrTheServerHangs) {
  // Each answer within this rather than the program's 2 s: the silent server is waited out.
  ::setenv("SAR_SERVER_TIMEOUT_MS", "300", 1);
  // Declared outside the loop, so that it keeps listening until the last case has been asked.
  SilentServer silent;
  ASSERT_TRUE(silent.listening());
  const struct {
    const char* name;
    std::string server;
  } cases[] = {{"nothing listens", testsupport::unreachablePulseServer()},
               {"never answers", silent.pulseServer()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::setPulseServerEnvironment(c.server);
    auto answers = askBoth();
    ASSERT_TRUE(answers) << "the check did not return";
    EXPECT_FALSE(answers->preflight);
    EXPECT_FALSE(answers->request);
  }
}

// A user who names a PulseAudio server records it at once, whatever PipeWire's socket does: here it
// accepts and never answers.
TEST(BackendChoice, ANamedPulseAudioServerIsChosenWithoutWaitingForPipeWire) {
  SoundServer pulse;
  ASSERT_TRUE(pulse.start(SoundServerKind::pulse, 1));
  SilentServer silent;
  ASSERT_TRUE(silent.listening());
  testsupport::setPulseServerEnvironment(pulse.pulseServer());
  ::unsetenv(platform::kCaptureBackendVariable);
  ::setenv("PIPEWIRE_REMOTE", silent.path().c_str(), 1);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::CGPreflightScreenCaptureAccess());
  EXPECT_EQ(platform::captureBackend(), platform::CaptureBackend::pulse);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

}  // namespace
