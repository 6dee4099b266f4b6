#include "permissions/permissions_requester.h"

#include "platform/capture_backend.h"

namespace PermissionsRequester {

void requestScreenCaptureAccess(const std::function<void(bool)>& completion) {
  // One wait for both: a server that never answers costs the check its timeout once.
  const auto deadline = std::chrono::steady_clock::now() + platform::accessAnswerTimeout();
  if (platform::CGPreflightScreenCaptureAccess(deadline)) {
    completion(true);
    return;
  }
  completion(platform::CGRequestScreenCaptureAccess(deadline));
}

}  // namespace PermissionsRequester
