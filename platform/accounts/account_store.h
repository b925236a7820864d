#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/account.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"

namespace platform::accounts {

// Change types the daemon reports to its plug-ins.
inline constexpr int kAccountChangeTypeAdded = 1;
inline constexpr int kAccountChangeTypeModified = 2;
inline constexpr int kAccountChangeTypeDeleted = 3;
inline constexpr int kAccountChangeTypeSaveFailed = 4;

inline constexpr const char* kErrorDomain = "com.orvix.accounts";
inline constexpr int64_t kErrorAccountNotFound = 1;
inline constexpr int64_t kErrorSaveRefused = 2;
inline constexpr int64_t kErrorMissingAccountType = 3;

class AccountStore;
using AccountStoreRef = std::shared_ptr<AccountStore>;

// A plug-in of the accounts daemon, told before and after every save or removal.
class NotificationPlugin {
 public:
  virtual ~NotificationPlugin() = default;
  // Before a save, on the saving thread; may change the account in place.
  virtual bool account_willChangeWithType_inStore_oldAccount(const AccountRef& account,
                                                             int changeType,
                                                             const AccountStoreRef& store,
                                                             const AccountRef& oldAccount) = 0;
  // NO refuses the save.
  virtual bool canSaveAccount_inStore(const AccountRef& account, const AccountStoreRef& store) = 0;
  // After the change. For a deletion the account is null and oldAccount the removed record.
  virtual void account_didChangeWithType_inStore_oldAccount(const AccountRef& account,
                                                            int changeType,
                                                            const AccountStoreRef& store,
                                                            const AccountRef& oldAccount) = 0;
  // The optional removal check.
  virtual bool implements_canRemoveAccount_inStore() const { return false; }
  virtual bool canRemoveAccount_inStore(const AccountRef&, const AccountStoreRef&) { return true; }
};
using NotificationPluginRef = std::shared_ptr<NotificationPlugin>;

// The daemon's store of account records. Reads answer copies, so a caller's changes
// reach the store only through a save.
class AccountStore : public std::enable_shared_from_this<AccountStore>, public SlotAccessors<AccountStore> {
 public:
  using Completion = std::function<void(bool success, const ErrorRef& error)>;
  virtual ~AccountStore() = default;

  // nullopt when the type is unknown.
  virtual std::optional<std::vector<AccountRef>> accountsWithAccountType(
      const AccountTypeRef& type) = 0;
  virtual AccountRef accountWithIdentifier(const std::string& identifier) = 0;
  virtual AccountTypeRef accountTypeWithAccountTypeIdentifier(const std::string& identifier) = 0;
  // Completions run later, on the store's own queue, never inside the call.
  virtual void removeAccount_withCompletionHandler(const AccountRef& account,
                                                   Completion completion) = 0;
  virtual void saveVerifiedAccount_withCompletionHandler(const AccountRef& account,
                                                         Completion completion) = 0;
  // The bundle identifier of the process that made the change being handled.
  virtual std::string clientBundleID() const = 0;
  // Every record of every type (copies).
  virtual std::vector<AccountRef> allAccounts() const = 0;

  // The store a client of the accounts daemon reaches: the installed one, or none when no
  // store has been installed (this host runs no accounts daemon of its own).
  // Installs a store for clients from now on (nullptr: none); returns the one it replaces.
  static Slot<AccountStore>& slot();
};

// The default backend: records kept in memory, with the daemon's plug-in sequence around
// every save and removal (will-change and the save check on the saving thread, the
// did-change afterwards). Saves and removals happen on the calling thread; their
// completions run on the store's queue.
class InMemoryAccountStore : public AccountStore {
 public:
  static std::shared_ptr<InMemoryAccountStore> create(std::string clientBundleID = {});
  ~InMemoryAccountStore() override;

  std::optional<std::vector<AccountRef>> accountsWithAccountType(const AccountTypeRef& type) override;
  AccountRef accountWithIdentifier(const std::string& identifier) override;
  AccountTypeRef accountTypeWithAccountTypeIdentifier(const std::string& identifier) override;
  void removeAccount_withCompletionHandler(const AccountRef& account, Completion completion) override;
  void saveVerifiedAccount_withCompletionHandler(const AccountRef& account,
                                                 Completion completion) override;
  std::string clientBundleID() const override;
  void setClientBundleID(std::string bundleID);

  void addNotificationPlugin(NotificationPluginRef plugin);
  // Puts records in place without telling any plug-in (the state a test starts from).
  void insertAccount(const AccountRef& account);
  // Every stored record, by identifier.
  std::vector<AccountRef> allAccounts() const override;
  DispatchQueueRef completionQueue() const { return queue_; }

 protected:
  InMemoryAccountStore(std::string clientBundleID);
  // Hooks of the simulation: an error fails the operation before it changes anything.
  virtual ErrorRef willSave(const AccountRef& account) { return nullptr; }
  virtual ErrorRef willRemove(const AccountRef& account) { return nullptr; }

 private:
  void complete(Completion completion, bool success, ErrorRef error);

  mutable std::mutex mutex_;
  std::map<std::string, AccountRef> accounts_;
  std::vector<NotificationPluginRef> plugins_;
  std::string clientBundleID_;
  DispatchQueueRef queue_;
};

}  // namespace platform::accounts
