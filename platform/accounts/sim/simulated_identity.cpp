/*
 * Turns each "not in use" notice into one line of text, so a test can check which identifiers were
 * reported, for which service and in what order. The controller owns a shared backend; both notice
 * methods go through its record, and requests reads the list back.
 */
#include <mutex>

#include "platform/accounts/identity.h"

namespace platform::accounts::sim {

class SimulatedIdentityController::Backend : public IdentityAuthenticationController {
 public:
  void setIdentityWithAltDSID_notInUseForService(const std::string& altDSID,
                                                 int serviceType) override {
    // The prefix tells the two identifier kinds apart: "altDSID x service 2" here, "DSID x service
    // 2" below.
    record("altDSID " + altDSID + " service " + std::to_string(serviceType));
  }
  void setIdentityWithDSID_notInUseForService(const std::string& dsid, int serviceType) override {
    record("DSID " + dsid + " service " + std::to_string(serviceType));
  }
  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(std::move(line));
  }
  mutable std::mutex mutex;
  std::vector<std::string> requests;
};

SimulatedIdentityController::SimulatedIdentityController() : backend_(std::make_shared<Backend>()) {}

std::vector<std::string> SimulatedIdentityController::requests() const {
  return backend_.read(&Backend::requests);
}

}  // namespace platform::accounts::sim
