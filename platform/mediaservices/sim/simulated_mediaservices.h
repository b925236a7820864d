#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/mediaservices/mediaservices.h"

namespace platform::mediaservices::sim {

// The media-services account code a test scripts. Account flags are read from the
// account's "accountFlags" property. It records
//   "postFlags <identifier> <flags> <accountFlagsURL bag value>"  and
//   "authenticate <identifier> dialogs=<YES|NO> type=<n> canActivate=<YES|NO> [<logKey>]".
// A flag post asks the contract for the account-flags URL (as the real code does) and
// answers the scripted result. Authentications complete on `completionQueue()` with the
// scripted outcome.
class SimulatedMediaServices {
 public:
  SimulatedMediaServices();

  std::vector<std::string> requests() const;
  void setPostFlagsResult(bool result);
  // A null error makes authentications succeed.
  void setAuthenticationError(ErrorRef error);
  DispatchQueueRef completionQueue() const;

  class Backend;

 private:
  platform::InstalledBackend<MediaServices, Backend> backend_;
};

}  // namespace platform::mediaservices::sim
