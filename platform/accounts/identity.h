#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/slot.h"

// The platform's identity authentication controller: which signed-in identities a
// service on this device uses. An identity is named by its alternative DSID or its DSID.
namespace platform::accounts {

inline constexpr int kIdentityServiceTypeStore = 2;

class IdentityAuthenticationController {
 public:
  virtual ~IdentityAuthenticationController() = default;
  // The controller in force; a fresh handle on the default backend unless one is installed.
  static std::shared_ptr<IdentityAuthenticationController> create();
  // Installs a backend in place of the default; returns the one it replaces.
  static std::shared_ptr<IdentityAuthenticationController> install(
      std::shared_ptr<IdentityAuthenticationController> controller);
  static platform::Slot<IdentityAuthenticationController>& slot();

  virtual void setIdentityWithAltDSID_notInUseForService(const std::string& altDSID,
                                                         int serviceType) = 0;
  virtual void setIdentityWithDSID_notInUseForService(const std::string& dsid,
                                                      int serviceType) = 0;
};

namespace sim {
// Records what it is told ("altDSID <value> service <n>", "DSID <value> service <n>")
// while it lives, replacing the default backend.
class SimulatedIdentityController {
 public:
  SimulatedIdentityController();
  std::vector<std::string> requests() const;

  class Backend;

 private:
  platform::InstalledBackend<IdentityAuthenticationController, Backend> backend_;
};
}  // namespace sim

}  // namespace platform::accounts
