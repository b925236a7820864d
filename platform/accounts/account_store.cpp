/*
 * Holds account records in a map keyed by identifier and runs the plug-in sequence around changes
 * to them. A save goes through will-change, the willSave hook, the save check, the write and
 * did-change; a removal goes through the willRemove hook, the lookup, the optional check, the
 * erase and did-change. One mutex guards the map, the plug-in list and the client bundle
 * identifier, and it is released before a plug-in or hook runs. Records are copied on the way in
 * and out, so callers never share one with the map.
 */
#include "platform/accounts/account_store.h"

#include <set>

namespace platform::accounts {
namespace {

const std::set<std::string>& knownAccountTypes() {
  static const std::set<std::string> types = {kAccountTypeZuvioStore,
                                              kAccountTypeZuvioStoreSandbox, kAccountTypeNuvari,
                                              kAccountTypeKelm};
  return types;
}

}  // namespace

std::shared_ptr<InMemoryAccountStore> InMemoryAccountStore::create(std::string clientBundleID) {
  return std::shared_ptr<InMemoryAccountStore>(new InMemoryAccountStore(std::move(clientBundleID)));
}

InMemoryAccountStore::InMemoryAccountStore(std::string clientBundleID)
    : clientBundleID_(std::move(clientBundleID)),
      queue_(DispatchQueue::create("com.orvix.accounts.store.completion")) {}

InMemoryAccountStore::~InMemoryAccountStore() = default;

std::optional<std::vector<AccountRef>> InMemoryAccountStore::accountsWithAccountType(
    const AccountTypeRef& type) {
  // A null or unknown type gives nullopt, while a known type without records gives an empty list.
  if (!type || !knownAccountTypes().count(type->identifier())) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<AccountRef> result;
  for (const auto& [identifier, account] : accounts_) {
    // insertAccount accepts a record without a type, so the type is tested before it is read.
    if (account->accountType() && account->accountType()->identifier() == type->identifier()) {
      result.push_back(account->copy());
    }
  }
  return result;
}

AccountRef InMemoryAccountStore::accountWithIdentifier(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = accounts_.find(identifier);
  return it == accounts_.end() ? nullptr : it->second->copy();
}

AccountTypeRef InMemoryAccountStore::accountTypeWithAccountTypeIdentifier(
    const std::string& identifier) {
  if (!knownAccountTypes().count(identifier)) return nullptr;
  return std::make_shared<AccountType>(identifier);
}

void InMemoryAccountStore::complete(Completion completion, bool success, ErrorRef error) {
  // An empty callback is dropped here, because calling an empty std::function on the queue would
  // throw.
  if (!completion) return;
  queue_->async([completion = std::move(completion), success, error] { completion(success, error); });
}

void InMemoryAccountStore::saveVerifiedAccount_withCompletionHandler(const AccountRef& account,
                                                                     Completion completion) {
  if (!account || !account->accountType()) {
    complete(std::move(completion), false,
             Error::make(kErrorDomain, kErrorMissingAccountType));
    return;
  }
  std::vector<NotificationPluginRef> plugins;
  AccountRef old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list is copied so that plug-ins can be called without the lock. The mutex is not
    // recursive, so a plug-in reading the store from its callback would deadlock if it were still
    // held. A plug-in added after this point is not told of this save.
    plugins = plugins_;
    auto it = accounts_.find(account->identifier());
    if (it != accounts_.end()) old = it->second->copy();
  }
  // The first save of identifier "A" finds no old record and reports 1 (added); saving "A" again
  // finds one and reports 2 (modified).
  const int changeType = old ? kAccountChangeTypeModified : kAccountChangeTypeAdded;
  auto self = std::static_pointer_cast<AccountStore>(shared_from_this());
  for (const auto& plugin : plugins) {
    // The returned flag is not used; a plug-in refuses through canSaveAccount_inStore. Its edits
    // to the record in place are seen by the hook, the save check and the stored copy, which all
    // come later.
    plugin->account_willChangeWithType_inStore_oldAccount(account, changeType, self, old);
  }
  ErrorRef error = willSave(account);
  if (!error) {
    for (const auto& plugin : plugins) {
      if (!plugin->canSaveAccount_inStore(account, self)) {
        error = Error::make(kErrorDomain, kErrorSaveRefused);
        break;
      }
    }
  }
  if (error) {
    // Every plug-in hears of the failure, including those after the one that refused. The caller's
    // record keeps its dirty set, so a retry still shows what was changed.
    auto failed = account->copy();
    for (const auto& plugin : plugins) {
      plugin->account_didChangeWithType_inStore_oldAccount(failed, kAccountChangeTypeSaveFailed,
                                                           self, old);
    }
    complete(std::move(completion), false, error);
    return;
  }
  // The map gets its own copy with an empty dirty set, so records read back later start clean.
  auto stored = account->copy();
  stored->clearDirtyProperties();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_[stored->identifier()] = stored;
  }
  // Plug-ins may keep the record they are told about and work on it on their own queues,
  // so they get a snapshot of it, dirty set included, while the caller's record starts
  // clean.
  auto changed = account->copy();
  account->clearDirtyProperties();
  for (const auto& plugin : plugins) {
    plugin->account_didChangeWithType_inStore_oldAccount(changed, changeType, self, old);
  }
  complete(std::move(completion), true, nullptr);
}

void InMemoryAccountStore::removeAccount_withCompletionHandler(const AccountRef& account,
                                                               Completion completion) {
  if (!account) {
    complete(std::move(completion), false, Error::make(kErrorDomain, kErrorAccountNotFound));
    return;
  }
  ErrorRef error = willRemove(account);
  AccountRef old;
  std::vector<NotificationPluginRef> plugins;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    plugins = plugins_;
    auto it = accounts_.find(account->identifier());
    if (it != accounts_.end()) old = it->second->copy();
  }
  // An error from willRemove takes precedence over a missing record, because the hook has already
  // run by the time of the lookup.
  if (!error && !old) error = Error::make(kErrorDomain, kErrorAccountNotFound);
  auto self = std::static_pointer_cast<AccountStore>(shared_from_this());
  if (!error) {
    for (const auto& plugin : plugins) {
      if (plugin->implements_canRemoveAccount_inStore() &&
          !plugin->canRemoveAccount_inStore(old, self)) {
        error = Error::make(kErrorDomain, kErrorSaveRefused);
        break;
      }
    }
  }
  if (error) {
    complete(std::move(completion), false, error);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_.erase(old->identifier());
  }
  for (const auto& plugin : plugins) {
    plugin->account_didChangeWithType_inStore_oldAccount(nullptr, kAccountChangeTypeDeleted, self,
                                                         old);
  }
  complete(std::move(completion), true, nullptr);
}

std::string InMemoryAccountStore::clientBundleID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clientBundleID_;
}

void InMemoryAccountStore::setClientBundleID(std::string bundleID) {
  std::lock_guard<std::mutex> lock(mutex_);
  clientBundleID_ = std::move(bundleID);
}

void InMemoryAccountStore::addNotificationPlugin(NotificationPluginRef plugin) {
  if (!plugin) return;
  std::lock_guard<std::mutex> lock(mutex_);
  plugins_.push_back(std::move(plugin));
}

void InMemoryAccountStore::insertAccount(const AccountRef& account) {
  if (!account) return;
  auto stored = account->copy();
  stored->clearDirtyProperties();
  std::lock_guard<std::mutex> lock(mutex_);
  // A record already stored under the same identifier is replaced.
  accounts_[stored->identifier()] = stored;
}

std::vector<AccountRef> InMemoryAccountStore::allAccounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<AccountRef> result;
  for (const auto& [identifier, account] : accounts_) result.push_back(account->copy());
  return result;
}

Slot<AccountStore>& AccountStore::slot() {
  static Slot<AccountStore> slot("AccountStore", nullptr);
  return slot;
}

}  // namespace platform::accounts
