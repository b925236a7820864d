#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/accounts/account.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/log/log.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"
#include "platform/store/bag.h"

namespace platform::store {

class RadioLibraryDataModel {
 public:
  virtual ~RadioLibraryDataModel() = default;
  virtual void deleteAllData() = 0;
};

// The store services in force. The default backend is a host without a store server:
// no bag, logouts and resets with nothing to do, settings from the store's preference
// domain. sim::SimulatedAccountServices replaces it while it lives.
class AccountServices {
 public:
  virtual ~AccountServices() = default;
  static std::shared_ptr<AccountServices> shared();
  static std::shared_ptr<AccountServices> install(std::shared_ptr<AccountServices> services);

  virtual bool isRunningUnitTests() = 0;
  virtual bool accountStoreChangeNotificationsDisabled() = 0;
  virtual bool allowsDuplicateAccounts() = 0;
  virtual bool sandboxAccountUIEnabled() = 0;
  virtual void setSandboxAccountUIEnabled(bool enabled) = 0;
  // A correlation string for the log lines of one change.
  virtual std::string makeLogKey() = 0;

  virtual std::shared_ptr<OperationQueue> mainOperationQueue() = 0;
  // Blocking fetch, run on an operation thread by URLBagLoadOperation.
  virtual URLBagRef fetchBag(int bagContextType, ErrorRef* error) = 0;
  // An operation that signs the device out of the store for the account.
  virtual OperationRef logoutOperation(const accounts::AccountRef& account,
                                       const std::string& logKey) = 0;
  virtual void removeCookiesForAccount(const accounts::AccountRef& account,
                                       const std::string& logKey) = 0;
  virtual void removeSubscriptionStatusDefaultsForAccountID(const Value* accountID) = 0;
  virtual bool hasWishlistForAccountID(int64_t accountID) = 0;
  virtual void deleteWishlistBackingStoreForAccountID(int64_t accountID) = 0;
  virtual void syncPrivacyAcknowledgement(const accounts::AccountRef& account,
                                          const std::string& url) = 0;
  // nullptr when the radio library is not installed.
  virtual std::shared_ptr<RadioLibraryDataModel> radioLibraryDataModel() = 0;
  // The platform's shared resources directory; empty when there is none.
  virtual std::string sharedResourcesDirectory() = 0;
  // The store's file log.
  virtual void writeFileLog(LogLevel level, const std::string& category,
                            const std::string& text) = 0;
};

}  // namespace platform::store
