// An error as the platform services report it: a domain, a code and a text that says what
// happened (the library's own words where a library failed).
#pragma once

#include <string>
#include <utility>

namespace platform {

// The domain of the errors where the program could not make what it needs itself (a thread, an
// event loop, a file descriptor): the machine's limits, not a sound server that is absent or refuses.
inline constexpr const char* kResourceErrorDomain = "Resources";
// The domain of what the sound server cannot do at all (record one application's stream).
inline constexpr const char* kUnsupportedErrorDomain = "Unsupported";

// Whether the process is at one of its limits: no file descriptor left to make, or no address
// space left for a sound server's shared memory (ulimit -v). A failure to reach a sound server is
// then the machine's limit, not the server's absence.
bool atResourceLimit();

class Error {
 public:
  Error() = default;
  Error(std::string domain, int code, std::string message)
      : domain_(std::move(domain)), code_(code), message_(std::move(message)) {}

  const std::string& domain() const { return domain_; }
  bool isResourceError() const { return domain_ == kResourceErrorDomain; }
  bool isUnsupported() const { return domain_ == kUnsupportedErrorDomain; }
  int code() const { return code_; }
  // The text meant for people; what the recorder prints and reports.
  const std::string& localizedDescription() const { return message_; }
  // The textual description used in plain output lines.
  std::string description() const { return message_; }

 private:
  std::string domain_;
  int code_ = 0;
  std::string message_;
};

}  // namespace platform
