// How long to wait for a sound server that does not answer, for every backend.
//
// Thread contract: may be called from any thread.
#pragma once

#include <chrono>

namespace platform {

// standard, unless the environment's SAR_SERVER_TIMEOUT_MS names another (tests set it, to see a
// frozen server fail in a moment).
std::chrono::steady_clock::duration serverTimeout(std::chrono::steady_clock::duration standard);

// The capture's wait: 5 s unless SAR_SERVER_TIMEOUT_MS, read at the first call, says otherwise.
// Each check reads it afresh.
std::chrono::steady_clock::duration serverTimeout();

// Tests shorten the capture's wait once their set-up is done at the standard one, so that a
// loaded machine's slow start is not taken for a server that stopped answering.
void setServerTimeout(std::chrono::steady_clock::duration timeout);

}  // namespace platform
