// The right to record what the machine plays: granted when at least one output's monitor can
// be recorded. Both calls are bounded in time and may be called from any thread.
#pragma once

#include <chrono>

namespace platform {

// The permission check's whole answer comes within this (2 s, or SAR_SERVER_TIMEOUT_MS), even when
// a server accepts the connection and never replies.
std::chrono::steady_clock::duration accessAnswerTimeout();

// Asks nobody: connects without autospawn. Answers by the deadline (the backend's choice included);
// without one, within accessAnswerTimeout().
bool CGPreflightScreenCaptureAccess(std::chrono::steady_clock::time_point deadline);
bool CGPreflightScreenCaptureAccess();
// May start the user's sound server (autospawn allowed), then answers as the preflight does.
bool CGRequestScreenCaptureAccess(std::chrono::steady_clock::time_point deadline);
bool CGRequestScreenCaptureAccess();

}  // namespace platform
