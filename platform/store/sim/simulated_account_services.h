#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/store/account_services.h"

namespace platform::store::sim {

// The store services a test scripts. While it lives, AccountServices::shared() is this. It
// records what it is asked, in order:
//   "logout <identifier> [<logKey>]", "cookies <identifier> [<logKey>]",
//   "subscriptionStatus <accountID>", "wishlist delete <accountID>",
//   "privacySync <identifier> <url>", "radio deleteAllData", "bag <contextType>",
//   "sandboxUI <YES|NO>"
// Log keys are "LK1", "LK2", ... in order of asking.
class SimulatedAccountServices {
 public:
  SimulatedAccountServices();
  ~SimulatedAccountServices();
  SimulatedAccountServices(const SimulatedAccountServices&) = delete;
  SimulatedAccountServices& operator=(const SimulatedAccountServices&) = delete;

  std::vector<std::string> requests() const;
  void clearRequests();
  // (level, category, text) of every file-log line.
  struct FileLogLine {
    LogLevel level;
    std::string category;
    std::string text;
  };
  std::vector<FileLogLine> fileLogLines() const;

  void setRunningUnitTests(bool on);
  void setChangeNotificationsDisabled(bool on);
  void setAllowsDuplicateAccounts(bool on);
  void setSandboxAccountUIEnabled(bool on);
  bool sandboxAccountUIEnabled() const;
  // The bag answered from now on; nullopt: the load fails with `error` (or the store's
  // bag-unavailable error).
  void setBag(std::optional<Value::Dictionary> values, ErrorRef error = nullptr);
  // While set, a bag load blocks until cleared (or the simulation ends).
  void setBagLoadHangs(bool hangs);
  void setWishlistAccountIDs(std::set<int64_t> ids);
  void setRadioLibraryInstalled(bool installed);
  void setSharedResourcesDirectory(std::string directory);
  class Backend;

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<AccountServices> previous_;
};

}  // namespace platform::store::sim
