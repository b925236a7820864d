/*
 * Supplies the one shared slot for the identity controller and a default backend that ignores both
 * requests; create() and install() go through that slot.
 */
#include "platform/accounts/identity.h"

namespace platform::accounts {
namespace {

// A host without an identity service keeps no identities in use; nothing to release.
class NoIdentityService : public IdentityAuthenticationController {
 public:
  void setIdentityWithAltDSID_notInUseForService(const std::string&, int) override {}
  void setIdentityWithDSID_notInUseForService(const std::string&, int) override {}
};

}  // namespace

platform::Slot<IdentityAuthenticationController>& IdentityAuthenticationController::slot() {
  // Built on the first call, so code running during static initialization can already use it. The
  // lambda makes the backend for when none is installed.
  static platform::Slot<IdentityAuthenticationController> slot(
      "IdentityAuthenticationController", [] { return std::make_shared<NoIdentityService>(); });
  return slot;
}

std::shared_ptr<IdentityAuthenticationController> IdentityAuthenticationController::create() { return slot().get(); }

std::shared_ptr<IdentityAuthenticationController> IdentityAuthenticationController::install(
    std::shared_ptr<IdentityAuthenticationController> controller) {
  return slot().install(std::move(controller));
}

}  // namespace platform::accounts
