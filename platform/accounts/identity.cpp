#include "platform/accounts/identity.h"

#include <mutex>

namespace platform::accounts {
namespace {

// A host without an identity service keeps no identities in use; nothing to release.
class NoIdentityService : public IdentityAuthenticationController {
 public:
  void setIdentityWithAltDSID_notInUseForService(const std::string&, int) override {}
  void setIdentityWithDSID_notInUseForService(const std::string&, int) override {}
};

std::mutex& controllerMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<IdentityAuthenticationController>& installedController() {
  static std::shared_ptr<IdentityAuthenticationController> controller;
  return controller;
}

}  // namespace

std::shared_ptr<IdentityAuthenticationController> IdentityAuthenticationController::create() {
  std::lock_guard<std::mutex> lock(controllerMutex());
  if (!installedController()) installedController() = std::make_shared<NoIdentityService>();
  return installedController();
}

std::shared_ptr<IdentityAuthenticationController> IdentityAuthenticationController::install(
    std::shared_ptr<IdentityAuthenticationController> controller) {
  std::lock_guard<std::mutex> lock(controllerMutex());
  auto previous = installedController();
  installedController() = std::move(controller);
  return previous;
}

}  // namespace platform::accounts
