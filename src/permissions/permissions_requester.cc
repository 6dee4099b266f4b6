#include "permissions/permissions_requester.h"

#include "platform/capture_backend.h"

namespace PermissionsRequester {

void requestScreenCaptureAccess(const std::function<void(bool)>& completion) {
  if (platform::CGPreflightScreenCaptureAccess()) {
    completion(true);
    return;
  }
  completion(platform::CGRequestScreenCaptureAccess());
}

}  // namespace PermissionsRequester
