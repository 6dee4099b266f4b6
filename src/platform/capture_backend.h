// Which interface of the sound server records: PipeWire's own, or the pulse protocol (PulseAudio,
// PipeWire's pulse server, or a sandbox that exposes only the pulse socket). The rule:
//   - SAR_CAPTURE_BACKEND=pipewire or =pulse forces one;
//   - the pulse protocol when PULSE_SERVER names a server that is not PipeWire's daemon's own pulse
//     server (the user chose that server), without waiting for the daemon: the daemon's own is the
//     pulse socket in its runtime directory, or one that a client of the daemon listens on (which
//     says it is PipeWire's);
//   - otherwise PipeWire when its daemon answers on its socket;
//   - otherwise the pulse protocol.
//
// Thread contract: any thread. The choice is made once per process, on first use; that call may
// wait for the named pulse server and for the PipeWire daemon, at most the server timeout.
#pragma once

#include <chrono>

#include "platform/capture_service.h"

namespace platform {

// The right to record what the machine plays: granted when at least one output's monitor can
// be recorded. Both calls are bounded in time and may be called from any thread.
//
// The permission check's whole answer comes within accessAnswerTimeout() (2 s, or
// SAR_SERVER_TIMEOUT_MS), even when a server accepts the connection and never replies.
std::chrono::steady_clock::duration accessAnswerTimeout();
// Asks nobody: connects without autospawn. Answers by the deadline (the backend's choice included);
// without one, within accessAnswerTimeout().
bool CGPreflightScreenCaptureAccess(std::chrono::steady_clock::time_point deadline);
bool CGPreflightScreenCaptureAccess();
// May start the user's sound server (autospawn allowed), then answers as the preflight does.
bool CGRequestScreenCaptureAccess(std::chrono::steady_clock::time_point deadline);
bool CGRequestScreenCaptureAccess();

enum class CaptureBackend { pulse, pipewire };

inline constexpr const char* kCaptureBackendVariable = "SAR_CAPTURE_BACKEND";

// A PULSE_SERVER of blanks names no server: it is taken as unset, as an empty one is. Call it at
// start, before any other thread.
void treatBlankServerNamesAsUnset();

CaptureBackend captureBackend();
// As captureBackend(), a first call waiting for the daemon until deadline at most.
CaptureBackend captureBackend(std::chrono::steady_clock::time_point deadline);

// Each backend's own entry points; ScreenCaptureService::system() and the permission check pick
// one by captureBackend().
ScreenCaptureService& pulseCaptureService();
ScreenCaptureService& pipewireCaptureService();
bool pulseOutputCanBeRecorded(bool autospawn, std::chrono::steady_clock::time_point deadline);
bool pipewireOutputCanBeRecorded(std::chrono::steady_clock::time_point deadline);

}  // namespace platform
