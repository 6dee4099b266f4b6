// How long to wait for a sound server that does not answer, for every backend.
//
// Thread contract: may be called from any thread (it reads the environment only).
#pragma once

#include <chrono>

namespace platform {

// standard, unless the environment's SAR_SERVER_TIMEOUT_MS names another (tests set it, to see a
// frozen server fail in a moment).
std::chrono::steady_clock::duration serverTimeout(std::chrono::steady_clock::duration standard);

}  // namespace platform
