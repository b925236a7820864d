#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accounts/account_store.h"

namespace platform::accounts::sim {

// The account store a test scripts: the in-memory store, recording every save and
// removal asked of it ("save <identifier>", "remove <identifier>") and failing those the
// test chooses. Plug-ins run only when the test adds them.
class SimulatedAccountStore : public InMemoryAccountStore {
 public:
  static std::shared_ptr<SimulatedAccountStore> create(std::string clientBundleID = "com.orvix.test");

  std::vector<std::string> requests() const;
  void clearRequests();
  // The saved records asked for, in order (copies taken at the call).
  std::vector<AccountRef> savedAccounts() const;
  // Saves / removals of that identifier fail with `error` until cleared (null error).
  void setSaveError(const std::string& identifier, ErrorRef error);
  void setRemoveError(const std::string& identifier, ErrorRef error);

 protected:
  ErrorRef willSave(const AccountRef& account) override;
  ErrorRef willRemove(const AccountRef& account) override;

 private:
  using InMemoryAccountStore::InMemoryAccountStore;
  mutable std::mutex simMutex_;
  std::vector<std::string> requests_;
  std::vector<AccountRef> saved_;
  std::map<std::string, ErrorRef> saveErrors_, removeErrors_;
};

}  // namespace platform::accounts::sim
