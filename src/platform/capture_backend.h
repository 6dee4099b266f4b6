// Which interface of the sound server records: PipeWire's own, or the pulse protocol (PulseAudio,
// PipeWire's pulse server, or a sandbox that exposes only the pulse socket). The rule:
//   - SAR_CAPTURE_BACKEND=pipewire or =pulse forces one;
//   - otherwise PipeWire when its daemon answers on its socket, unless PULSE_SERVER names a
//     server that is not that daemon's own pulse server (the user chose that server): the daemon's
//     own is the pulse socket in its runtime directory, or one that a client of the daemon
//     listens on;
//   - otherwise the pulse protocol.
//
// Thread contract: any thread. The choice is made once per process, on first use; that call may
// wait for the PipeWire daemon, at most the server timeout.
#pragma once

#include "platform/capture_service.h"

namespace platform {

// The right to record what the machine plays: granted when at least one output's monitor can
// be recorded. Both calls are bounded in time and may be called from any thread.
// Asks nobody: connects without autospawn.
bool CGPreflightScreenCaptureAccess();
// May start the user's sound server (autospawn allowed), then answers as the preflight does.
bool CGRequestScreenCaptureAccess();

enum class CaptureBackend { pulse, pipewire };

inline constexpr const char* kCaptureBackendVariable = "SAR_CAPTURE_BACKEND";

CaptureBackend captureBackend();

// Each backend's own entry points; ScreenCaptureService::system() and the permission check pick
// one by captureBackend().
ScreenCaptureService& pulseCaptureService();
ScreenCaptureService& pipewireCaptureService();
bool pulseOutputCanBeRecorded(bool autospawn);
bool pipewireOutputCanBeRecorded();

}  // namespace platform
