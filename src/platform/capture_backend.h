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

#include "platform/screen_capture.h"

namespace platform {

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
