/*
 * Reacts to account changes in two stages. The will-change and can-save calls work in the caller,
 * where they correct the account in place or refuse a duplicate. The did-change call filters the
 * change and queues a block, in which processChange runs the step for the change type, then posts
 * notifications and copies the active storefront to the local account. Deactivating or deleting an
 * active store account runs the sign-out resets after its logout. The last announced storefront is
 * kept in the preferences, and one log key ties together the lines of a change.
 */
#include "plugins/store-accounts/zuvio_accounts_notification_plugin.h"

#include <execinfo.h>

#include <cstdlib>

#include "platform/accounts/identity.h"
#include "platform/files/files.h"
#include "platform/ipc/ipc.h"
#include "platform/mediaservices/mediaservices.h"
#include "platform/notify/notify.h"
#include "platform/prefs/preferences.h"
#include "platform/store/account.h"
#include "platform/store/store.h"
#include "platform/store/bag.h"
#include "platform/store/log_config.h"
#include "platform/runtime/number_text.h"
#include "plugins/store-accounts/logging.h"
#include "plugins/store-accounts/qtv_bag_zuvio_accounts.h"
#include "plugins/store-accounts/zuq_property_delta.h"

namespace accounts = platform::accounts;
namespace store = platform::store;
using platform::LogLevel;
using platform::Value;
using zuq::Site;

using AccountRef = accounts::AccountRef;
using AccountStoreRef = accounts::AccountStoreRef;

namespace {

constexpr const char* kClass = "ZuvioAccountsNotificationPlugin";

// A missing record counts as inactive. Adding an active account and deleting an active one
// therefore both look like a change of the active state.
bool wasActive(const AccountRef& account) { return account && account->isActive(); }

// A storefront identifier: a non-empty string property.
std::optional<std::string> storefrontOf(const AccountRef& account) {
  if (!account) return std::nullopt;
  const Value* value = account->accountPropertyForKey(store::kPropertyStorefrontIdentifier);
  const std::string* text = value ? value->asString() : nullptr;
  // An empty string is treated like a missing storefront, so callers take the same fallback for
  // both.
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::string hashed(const std::optional<std::string>& text) {
  return text ? store::hashForLog(*text) : std::string("(null)");
}

std::string hashedValue(const std::optional<Value>& value) {
  return store::hashForLog(value ? &*value : nullptr);
}

// A null store gives a null type, which callers have to check before they use it.
accounts::AccountTypeRef storeType(const AccountStoreRef& store, const char* identifier) {
  return store ? store->accountTypeWithAccountTypeIdentifier(identifier) : nullptr;
}

// A null store, an unknown type and a missing list all give an empty vector; callers cannot tell
// them from a store without such accounts.
std::vector<AccountRef> accountsOfType(const AccountStoreRef& store, const char* identifier) {
  auto type = storeType(store, identifier);
  if (!type) return {};
  return store->accountsWithAccountType(type).value_or(std::vector<AccountRef>{});
}

std::string clientOf(const AccountStoreRef& store) {
  return store ? store->clientBundleID() : std::string("(null)");
}

std::string errorText(const platform::ErrorRef& error) {
  return error ? error->safeDescription() : std::string("(null)");
}

// Lists at most 32 frames, one a line, with this function's own frame among them.
std::string callStack() {
  void* frames[32];
  int count = backtrace(frames, 32);
  // The symbols come in a single allocated block, or null if the allocation fails; each frame is
  // then shown as "?".
  char** symbols = backtrace_symbols(frames, count);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (!out.empty()) out += "\n";
    out += symbols ? symbols[i] : "?";
  }
  // One call releases the array and its strings together, so the strings must not be freed on
  // their own. Freeing null does nothing.
  free(symbols);
  return out;
}

}  // namespace

// The plug-in is owned by a shared_ptr from the start, because the did-change entry takes a weak
// reference to it through weak_from_this().
std::shared_ptr<ZuvioAccountsNotificationPlugin> ZuvioAccountsNotificationPlugin::init(
    const ZUQFacilities& facilities) {
  std::shared_ptr<ZuvioAccountsNotificationPlugin> plugin(new ZuvioAccountsNotificationPlugin(facilities));
  plugin->processingQueue_ = platform::DispatchQueue::create(kProcessingQueueLabel);
  return plugin;
}

// ---- Entry points, filtering and dispatch ----

bool ZuvioAccountsNotificationPlugin::account_willChangeWithType_inStore_oldAccount(
    const AccountRef& account, int changeType, const AccountStoreRef& store,
    const AccountRef& oldAccount) {
  // The result comes from the posting of account flags at the end. A correction made on the way
  // changes the account but does not show in the returned value.
  if (!store::isStoreAccount(account)) return false;

  // Comes before the check for a newly active account, so a local account that arrives active is
  // already inactive there and starts no merge.
  if (store::isLocalAccount(account) && account->isActive()) {
    zuq::log(Site::Plugin, LogLevel::Default,
             "%{public}@: The local Zuvio account cannot be the active account. Setting it as "
             "inactive.",
             kClass);
    account->setActive(false);
  }

  // Fires on the change to active and not on later saves of an active account. Without an old
  // record the account counts as inactive before, so a new active account qualifies.
  if (!store::isSandboxAccount(account) && account->isActive() && !wasActive(oldAccount)) {
    zuq::log(Site::Plugin, LogLevel::Info,
             "%{public}@: An new account is being set as active. Seeing if we need to merge local "
             "privacy acknowledgement. account = %{public}@",
             kClass, _hashedDescriptionForAccount(account));
    _mergePrivacyAcknowledgementUsingAccount_store(account, store);
  }

  if (!store::isSandboxAccount(account)) {
    const Value* scope = account->accountPropertyForKey(store::kPropertyScope);
    // The scope has to be numeric or boolean and read as exactly 1; a scope of 2, for example,
    // leaves the account as it is.
    if (scope && (scope->isNumber() || scope->isBool()) && scope->asUInt64() == 1u) {
      zuq::log(Site::MediaServices, LogLevel::Default,
               "%{public}@: Someone attempted to create a sandbox account using the account type "
               "for production accounts. account = %{public}@",
               kClass, _hashedDescriptionForAccount(account));
      // Without the sandbox type the account keeps its scope, so it is never silently
      // turned into a production account.
      if (auto sandboxType = storeType(store, accounts::kAccountTypeZuvioStoreSandbox)) {
        account->setAccountType(sandboxType);
        // Storing an empty Value removes the scope. It follows the change of type, so the sandbox
        // mark is not lost between the two.
        account->setAccountProperty_forKey(Value(), store::kPropertyScope);
      }
    }
  }

  // Asks for the type afresh. An active account that was converted just above therefore enters
  // here in the same call.
  if (store::isSandboxAccount(account) && account->isActive()) {
    auto services = facilities_.storeServices;
    // Reading the flag first keeps the log line and the write to the first active sandbox account;
    // later saves find the UI enabled.
    if (!services->sandboxAccountUIEnabled()) {
      zuq::log(Site::MediaServices, LogLevel::Default,
               "%{public}@: An active sandbox account is being added or modified. Enabling the UI "
               "for Zuvio sandbox accounts.",
               kClass);
      services->setSandboxAccountUIEnabled(true);
    }
  }

  return _postServerInterestedPropertiesForAccount_oldAccount_changeType(account, oldAccount,
                                                                        changeType);
}

bool ZuvioAccountsNotificationPlugin::canSaveAccount_inStore(const AccountRef& account,
                                                             const AccountStoreRef& store) {
  // The duplicate rules cover store accounts; everything else may be saved.
  if (!store::isStoreAccount(account)) return true;
  auto others = accountsOfType(store, accounts::kAccountTypeZuvioStore);
  auto sandbox = accountsOfType(store, accounts::kAccountTypeZuvioStoreSandbox);
  // Both store types go into one list, so that a duplicate is looked for among production and
  // sandbox accounts alike.
  others.insert(others.end(), sandbox.begin(), sandbox.end());
  if (_canSaveAccount_withOtherAccounts_store(account, others, store)) return true;
  // The setting is asked after a refusal, not before the check. The check therefore logs, and
  // removes inactive duplicates, in the same way whether duplicates are allowed or not.
  if (facilities_.storeServices->allowsDuplicateAccounts()) {
    zuq::log(Site::Plugin, LogLevel::Default,
             "%{public}@: We would normally refuse to save %{public}@, but we were told to allow "
             "duplicate accounts.",
             kClass, _hashedDescriptionForAccount(account));
    return true;
  }
  return false;
}

// An active account may replace its inactive duplicates; any other pairing of duplicates refuses
// the save. Saving an active account with DSID 7 next to an inactive one with DSID 7 removes the
// old one, while an active one with DSID 7 makes the result false.
bool ZuvioAccountsNotificationPlugin::_canSaveAccount_withOtherAccounts_store(
    const AccountRef& account, const std::vector<AccountRef>& others,
    const AccountStoreRef& store) {
  const std::string logKey = facilities_.storeServices->makeLogKey();
  zuq::log(Site::Plugin, LogLevel::Default,
           "%{public}@: [%{public}@] Determining whether or not we can save %{public}@. client = "
           "%{public}@",
           kClass, logKey, _hashedDescriptionForAccount(account), clientOf(store));

  // A duplicate that refuses the save decides it whatever follows in the list, and then
  // no inactive duplicate is removed for a save that will not happen.
  std::vector<AccountRef> inactiveDuplicates;
  bool refused = false;
  for (const auto& other : others) {
    if (!store::isDuplicateAccount(account, other)) continue;
    // Collected here and removed after the loop, since a later entry may still refuse the save.
    if (account->isActive() && !other->isActive()) {
      inactiveDuplicates.push_back(other);
    } else {
      zuq::log(Site::Plugin, LogLevel::Error,
               "%{public}@: [%{public}@] Refusing to save the account. It's a duplicate. "
               "duplicateAccount = %{public}@",
               kClass, logKey, _hashedDescriptionForAccount(other));
      // The loop goes on after a refusal, so that each refusing duplicate is logged.
      refused = true;
    }
  }
  if (refused) return false;
  for (const auto& inactive : inactiveDuplicates) {
    zuq::log(Site::Plugin, LogLevel::Default,
             "%{public}@: [%{public}@] We're attempting to save an active account that's a "
             "duplicate of an inactive account. Removing the inactive account. inactiveAccount = "
             "%{public}@",
             kClass, logKey, _hashedDescriptionForAccount(inactive));
    if (!store) continue;
    // The removal is requested but not awaited: the save is allowed at once, and a failure reaches
    // the log alone. The handler owns a copy of the log key because it may run after this method
    // has returned.
    store->removeAccount_withCompletionHandler(
        inactive, [logKey](bool success, const platform::ErrorRef& error) {
          if (success) return;
          zuq::log(Site::Plugin, LogLevel::Error,
                   "ZuvioAccountsNotificationPlugin: [%{public}@] Failed to remove the duplicate "
                   "inactive account. error = %{public}@",
                   logKey, errorText(error));
        });
  }
  return true;
}

bool ZuvioAccountsNotificationPlugin::_shouldProcessChangeForAccount_oldAccount_changeType(
    const AccountRef& account, const AccountRef& oldAccount, int changeType) {
  // A deletion may come with the previous state alone, so that state stands in for the missing
  // account.
  const AccountRef& subject = account ? account : oldAccount;
  if (store::isStoreAccount(subject)) return true;
  // Of the cloud account's changes only the sign-in matters here, since it starts an
  // authentication. Of the identity account's only modifications do, since the user name may have
  // changed.
  if (store::isCloudAccount(subject)) return changeType == accounts::kAccountChangeTypeAdded;
  if (store::isIdentityAccount(subject)) return changeType == accounts::kAccountChangeTypeModified;
  return false;
}

// Returns nothing for an unknown number and leaves it to the caller to choose the replacement
// text.
std::optional<std::string> ZuvioAccountsNotificationPlugin::_stringForAccountChangeType(
    int changeType) {
  switch (changeType) {
    case accounts::kAccountChangeTypeAdded: return "kAccountChangeTypeAdded";
    case accounts::kAccountChangeTypeModified: return "kAccountChangeTypeModified";
    case accounts::kAccountChangeTypeDeleted: return "kAccountChangeTypeDeleted";
    case accounts::kAccountChangeTypeSaveFailed: return "kAccountChangeTypeSaveFailed";
    default: return std::nullopt;
  }
}

void ZuvioAccountsNotificationPlugin::account_didChangeWithType_inStore_oldAccount(
    const AccountRef& account, int changeType, const AccountStoreRef& store,
    const AccountRef& oldAccount) {
  // Comes before anything else, so an ignored change uses no log key, writes no line and queues no
  // block.
  if (!_shouldProcessChangeForAccount_oldAccount_changeType(account, oldAccount, changeType)) return;
  const std::string logKey = facilities_.storeServices->makeLogKey();
  const AccountRef& subject = account ? account : oldAccount;
  // Changes of cloud and identity accounts are queued without this line; their first one is
  // "Processing the change."
  if (store::isStoreAccount(account) || store::isStoreAccount(oldAccount)) {
    auto label = _stringForAccountChangeType(changeType);
    zuq::log(Site::Plugin, LogLevel::Default,
             "%{public}@: [%{public}@] Queuing a request to process %{public}@. changeType = "
             "%{public}@ | caller = %{public}@",
             kClass, logKey, _hashedDescriptionForAccount(subject),
             label ? *label : std::string("(null)"), clientOf(store));
  }
  // Runs in the caller, before the block is queued, while the records are still as they were
  // handed in.
  _logDirtyPropertiesForAccount_oldAccount_logKey(account, oldAccount, logKey);

  // Weak, so that a waiting block does not keep the plug-in alive. The records and the store are
  // captured by strong references and stay valid until the block has run.
  std::weak_ptr<ZuvioAccountsNotificationPlugin> weakSelf = weak_from_this();
  processingQueue_->async([weakSelf, changeType, logKey, account, store, oldAccount] {
    zuq::log(Site::Plugin, LogLevel::Default, "%{public}@: [%{public}@] Processing the change.",
             kClass, logKey);
    // The locked pointer keeps the plug-in alive for the whole of the processing. If the plug-in
    // is gone, the step is skipped and the two log lines still frame the block.
    if (auto self = weakSelf.lock()) self->processChange(changeType, logKey, account, store, oldAccount);
    zuq::log(Site::Plugin, LogLevel::Default,
             "%{public}@: [%{public}@] Finished processing the change.", kClass, logKey);
  });
}

// Runs the step for the change type first and the notifications after it, so listeners are told
// once the step has returned. Saves and authentications started by the step may still be under way
// then.
void ZuvioAccountsNotificationPlugin::processChange(int changeType, const std::string& logKey,
                                                    const AccountRef& account,
                                                    const AccountStoreRef& store,
                                                    const AccountRef& oldAccount) {
  switch (changeType) {
    case accounts::kAccountChangeTypeAdded:
      _processAccountAddition_inStore_logKey(account, store, logKey);
      break;
    case accounts::kAccountChangeTypeModified:
      _processAccountModification_oldAccount_inStore_logKey(account, oldAccount, store, logKey);
      break;
    case accounts::kAccountChangeTypeDeleted:
      // Passes the old record, because a deletion may have no current one.
      _processAccountDeletion_inStore_logKey(oldAccount, store, logKey);
      break;
    // A failed save has no step of its own, but it still goes through the notifications below.
    default:
      break;
  }
  const AccountRef& subject = account ? account : oldAccount;
  // Cloud and identity accounts end here; the notifications and the local storefront concern store
  // accounts.
  if (!store::isStoreAccount(subject)) return;
  _postAccountsChangedNotificationsIfNeededForAccount_oldAccount_withLogKey(account, oldAccount,
                                                                             logKey);
  // Compares states, not change types: an active account that is added, deleted, switched on or
  // switched off is announced, while an edit that leaves it active is not.
  if (wasActive(account) != wasActive(oldAccount)) {
    _postActiveAccountChangedNotificationWithLogKey(logKey);
  }
  _postStorefontChangedNotificationIfNeededForAccount_oldAccount_store_logKey(account, oldAccount,
                                                                              store, logKey);
  // A deleted account is no longer a source for the local account's storefront.
  if (changeType != accounts::kAccountChangeTypeDeleted) {
    _updateLocalAccountStorefrontIfNeededForAccount_store_logKey(account, store, logKey);
  }
}

// ---- Account change processing ----

void ZuvioAccountsNotificationPlugin::_processAccountAddition_inStore_logKey(
    const AccountRef& account, const AccountStoreRef& store, const std::string& logKey) {
  if (store::isCloudAccount(account)) {
    _processNuvariAccountAddition_inStore_logKey(account, store, logKey);
  } else if (store::isStoreAccount(account)) {
    _processZuvioAccountAddition_inStore_logKey(account, store, logKey);
  }
}

// Uses the cloud sign-in to authenticate the same account with the store in the background.
// Nothing waits for the result, which is just logged.
void ZuvioAccountsNotificationPlugin::_processNuvariAccountAddition_inStore_logKey(
    const AccountRef& account, const AccountStoreRef&, const std::string& logKey) {
  zuq::log(Site::MediaServices, LogLevel::Default,
           "%{public}@: [%{public}@] The user signed into Nuvari. We'll attempt to authenticate "
           "the account with Zuvio.",
           kClass, logKey);
  platform::mediaservices::AuthenticationOptions options;
  // The user did not ask for a store sign-in, so no server dialog may appear, and the account must
  // not take over as the active one.
  options.allowServerDialogs = false;
  options.authenticationType = 1;
  options.canMakeAccountActive = false;
  options.logKey = logKey;
  // The handler captures the log key and not the plug-in, so it may run after the plug-in has
  // gone.
  facilities_.mediaServices->authenticateAccount(
      account, options, [logKey](bool success, const platform::ErrorRef& error) {
        if (success) {
          zuq::log(Site::MediaServices, LogLevel::Default,
                   "ZuvioAccountsNotificationPlugin: [%{public}@] Successfully authenticated the "
                   "Nuvari account with Zuvio.",
                   logKey);
        } else {
          zuq::log(Site::MediaServices, LogLevel::Error,
                   "ZuvioAccountsNotificationPlugin: [%{public}@] Failed to authenticate the "
                   "Nuvari account with Zuvio. error = %{public}@",
                   logKey, errorText(error));
        }
      });
}

void ZuvioAccountsNotificationPlugin::_processZuvioAccountAddition_inStore_logKey(
    const AccountRef& account, const AccountStoreRef& store, const std::string& logKey) {
  zuq::log(Site::Storefront, LogLevel::Default,
           "%{public}@: [%{public}@] The new account's storefront ID is %{public}@.", kClass,
           logKey, store::hashForLog(account->accountPropertyForKey(store::kPropertyStorefrontIdentifier)));
  // At most one account of a type is meant to be active, so one that arrives active switches off
  // the others.
  if (account->isActive()) {
    zuq::log(Site::Storefront, LogLevel::Default,
             "%{public}@: [%{public}@] The account was added with its active flag set to YES.",
             kClass, logKey);
    _deactivateAllAccountsExcept_inStore_logKey(account, store, logKey);
  }
}

void ZuvioAccountsNotificationPlugin::_processAccountModification_oldAccount_inStore_logKey(
    const AccountRef& account, const AccountRef& oldAccount, const AccountStoreRef& store,
    const std::string& logKey) {
  const AccountRef& subject = account ? account : oldAccount;
  // The subject picks the branch, so the old record decides when the current one is missing. Both
  // branches return without action in that case.
  if (store::isIdentityAccount(subject)) {
    _processKelmAccountModification_oldAccount_inStore_logKey(account, oldAccount, store, logKey);
  } else if (store::isStoreAccount(subject)) {
    _processZuvioAccountModification_oldAccount_inStore_logKey(account, oldAccount, store, logKey);
  }
}

void ZuvioAccountsNotificationPlugin::_processZuvioAccountModification_oldAccount_inStore_logKey(
    const AccountRef& account, const AccountRef& oldAccount, const AccountStoreRef& store,
    const std::string& logKey) {
  // Without a current state there is nothing to activate, sign out or save.
  if (!account) return;
  const Value* storefront = account->accountPropertyForKey(store::kPropertyStorefrontIdentifier);
  const Value* oldStorefront =
      oldAccount ? oldAccount->accountPropertyForKey(store::kPropertyStorefrontIdentifier) : nullptr;
  if (!storefront || !oldStorefront || *storefront != *oldStorefront) {
    zuq::log(Site::Storefront, LogLevel::Default,
             "%{public}@: [%{public}@] The account's storefront ID changed from %{public}@ to "
             "%{public}@.",
             kClass, logKey, store::hashForLog(oldStorefront), store::hashForLog(storefront));
  }
  // The two branches below react to a change of the active flag. When both states agree neither
  // runs, so a later save of an account that is already inactive does not sign it out again.
  const bool before = wasActive(oldAccount);
  if (account->isActive() && !before) {
    zuq::log(Site::Storefront, LogLevel::Default,
             "%{public}@: [%{public}@] The account was set to active.", kClass, logKey);
    _deactivateAllAccountsExcept_inStore_logKey(account, store, logKey);
  } else if (!account->isActive() && before) {
    zuq::log(Site::Storefront, LogLevel::Default,
             "%{public}@: [%{public}@] The account was set to inactive.", kClass, logKey);
    // The logout gets the account while the credential is still on it. The credential and the
    // authenticated mark are cleared once the logout and its resets are through, and the result is
    // then saved.
    _logoutOfAccount_store_logKey(account, store, logKey);
    account->setCredential(std::nullopt);
    account->setAuthenticated(false);
    _saveAccount_inStore_logKey(account, store, logKey);
  }
}

void ZuvioAccountsNotificationPlugin::_processKelmAccountModification_oldAccount_inStore_logKey(
    const AccountRef& account, const AccountRef& oldAccount, const AccountStoreRef& store,
    const std::string& logKey) {
  if (!account) return;
  const auto& username = account->username();
  // Stops when a user name is set and equals the old one. With no old record, or with the name now
  // missing, the method goes on and lets the store account's own name decide.
  if (username && oldAccount && oldAccount->username() == username) return;
  zuq::log(Site::Storefront, LogLevel::Default,
           "%{public}@: [%{public}@] The username of the Kelm account changed.", kClass, logKey);
  // Looks up the store account that belongs to the identity account, so that a rename there is
  // carried over.
  auto storeAccount = store::storeAccountForIdentityAccount(store, account);
  if (!storeAccount) {
    zuq::log(Site::Storefront, LogLevel::Default,
             "%{public}@: [%{public}@] There's no corresponding Zuvio account. We can ignore this "
             "change.",
             kClass, logKey);
    return;
  }
  // Saves nothing when the name is already right, which spares the store a change without content.
  if (storeAccount->username() == username) {
    zuq::log(Site::Storefront, LogLevel::Info,
             "%{public}@: [%{public}@] The Zuvio account already as the updated username. "
             "ZuvioAccount = %{public}@",
             kClass, logKey, _hashedDescriptionForAccount(storeAccount));
    return;
  }
  zuq::log(Site::Storefront, LogLevel::Default,
           "%{public}@: [%{public}@] Updating the Zuvio account's username. ZuvioAccount = "
           "%{public}@",
           kClass, logKey, _hashedDescriptionForAccount(storeAccount));
  storeAccount->setUsername(username);
  _saveAccount_inStore_logKey(storeAccount, store, logKey);
}

void ZuvioAccountsNotificationPlugin::_processAccountDeletion_inStore_logKey(
    const AccountRef& account, const AccountStoreRef& store, const std::string& logKey) {
  if (!account) return;
  // The account is signed out before its cookies and stored data are removed. An inactive account
  // skips the sign-out but still gets the cleanup below.
  if (account->isActive()) {
    zuq::log(Site::Storefront, LogLevel::Default,
             "%{public}@: [%{public}@] The account being removed was active. Signing out of it "
             "before removing it.",
             kClass, logKey);
    _logoutOfAccount_store_logKey(account, store, logKey);
  }
  facilities_.storeServices->removeCookiesForAccount(account, logKey);
  _resetSubscriptionStatusForAccount(account);
  _resetWishlistForAccount(account);
  // One synchronize after both resets writes the service domain out together.
  facilities_.preferences->synchronize(store::kServicePreferenceDomain);
}

// Looks among accounts of the same type, so activating a production account leaves an active
// sandbox account alone, and the reverse.
void ZuvioAccountsNotificationPlugin::_deactivateAllAccountsExcept_inStore_logKey(
    const AccountRef& account, const AccountStoreRef& store, const std::string& logKey) {
  if (!account || !account->accountType() || !store) return;
  auto list = store->accountsWithAccountType(account->accountType());
  if (!list) return;
  for (const auto& other : *list) {
    // Compared by identifier and not by pointer, because the store may hand out another object for
    // the same account. Without this the account just activated would be switched off again.
    if (other->identifier() == account->identifier() || !other->isActive()) continue;
    std::optional<Value> username;
    if (other->username()) username = Value(*other->username());
    zuq::log(Site::Plugin, LogLevel::Default, "%{public}@: [%{public}@] Deactivating %{public}@.",
             kClass, logKey, hashedValue(username));
    // Each account is saved on its own. If the save comes back as a modification from active to
    // inactive, that change signs the account out.
    other->setActive(false);
    _saveAccount_inStore_logKey(other, store, logKey);
  }
}

// Shared by every path that saves an account. It returns before the save has finished, and a
// failure is logged but not reported to the caller.
void ZuvioAccountsNotificationPlugin::_saveAccount_inStore_logKey(
    const AccountRef& account, const AccountStoreRef& store, const std::optional<std::string>& logKey) {
  // The privacy merge has no log key to pass, so the text "(null)" stands in for it.
  const std::string key = logKey ? *logKey : std::string("(null)");
  if (!account || !store) {
    // The call stack is collected in debug mode alone, as it is costly and makes the line long.
    if (ZuvioAccountsNotificationPluginLogConfigRef()->debugEnabled()) {
      zuq::log(Site::Plugin, LogLevel::Error,
               "%{public}@: [%{public}@] Someone is attempting to save a nil account. %{public}@",
               kClass, key, callStack());
    } else {
      zuq::log(Site::Plugin, LogLevel::Error,
               "%{public}@: [%{public}@] Someone is attempting to save a nil account.", kClass, key);
    }
    return;
  }
  // The handler captures key, a local copy, since the caller's log key may be gone when the save
  // completes.
  store->saveVerifiedAccount_withCompletionHandler(
      account, [key](bool success, const platform::ErrorRef& error) {
        if (success) return;
        zuq::log(Site::Plugin, LogLevel::Error,
                 "%{public}@: [%{public}@] Failed to save the account. error = %@", kClass, key,
                 errorText(error));
      });
}

AccountRef ZuvioAccountsNotificationPlugin::localAccountInStore(const AccountStoreRef& store) {
  if (!store) return nullptr;
  auto account = store->accountWithIdentifier(store::kLocalAccountBackingIdentifier);
  // An account that carries the local identifier but is not a store account is treated as missing.
  return store::isStoreAccount(account) ? account : nullptr;
}

// Merges once for each local account: the mark set during the merge makes later calls return
// false. The result tells whether a merge was started, not whether it changed anything.
bool ZuvioAccountsNotificationPlugin::_mergePrivacyAcknowledgementUsingAccount_store(
    const AccountRef& account, const AccountStoreRef& store) {
  // The local account is the source of the merge and cannot be its target as well.
  if (store::isLocalAccount(account)) return false;
  auto local = localAccountInStore(store);
  if (local) {
    const Value* merged = local->accountPropertyForKey(store::kPropertyMergedPrivacyAcknowledgement);
    // A missing mark, or one that is not readable as a boolean, counts as not merged yet.
    if (merged && merged->asBool().value_or(false)) return false;
  }
  _performOneWayMergeFromLocalAccount_toActiveAccount_store(local, account, store);
  return true;
}

// Carries acknowledgements from the local to the active account. The local account receives the
// mark and none of the active account's values.
void ZuvioAccountsNotificationPlugin::_performOneWayMergeFromLocalAccount_toActiveAccount_store(
    const AccountRef& localAccount, const AccountRef& activeAccount, const AccountStoreRef& store) {
  zuq::log(Site::Plugin, LogLevel::Default,
           "%{public}@: Performing a one-way merge of privacy acknowledgements from the local "
           "account. account = %{public}@",
           kClass, _hashedDescriptionForAccount(activeAccount));
  if (localAccount) {
    // Set and saved before the merge itself, so the mark stands even when there turns out to be
    // nothing to merge and the method returns early.
    localAccount->setAccountProperty_forKey(Value(true), store::kPropertyMergedPrivacyAcknowledgement);
  }
  _saveAccount_inStore_logKey(localAccount, store, std::nullopt);

  const Value* localAck =
      localAccount ? localAccount->accountPropertyForKey(store::kPropertyPrivacyAcknowledgement) : nullptr;
  const Value* activeAck = activeAccount->accountPropertyForKey(store::kPropertyPrivacyAcknowledgement);
  auto merged = _mergePrivacyAcknowledgementDictionary_withDictionary(localAck, activeAck);
  if (merged.empty()) return;
  // The active account already holds the merged values, so it is neither saved nor synced again.
  if (activeAck && activeAck->asDictionary() && *activeAck->asDictionary() == merged) return;

  // Stored before the sync below, which is handed the same account object and so sees the merged
  // values.
  activeAccount->setAccountProperty_forKey(Value(merged), store::kPropertyPrivacyAcknowledgement);
  _saveAccount_inStore_logKey(activeAccount, store, std::nullopt);
  zuq::log(Site::Plugin, LogLevel::Default,
           "%{public}@: Syncing privacy acknowledgement after merging from the local account.",
           kClass);
  QTVBag_ZuvioAccounts bag(facilities_.storeServices);
  // No error is asked for: a bag that fails to load gives no URL and ends in the log line below,
  // with the merged values already on the account.
  auto loaded = bag._bagWithError(nullptr);
  auto url = loaded ? loaded->urlForKey(store::kBagKeyPrivacyAcknowledgementURL) : std::nullopt;
  if (url) {
    facilities_.storeServices->syncPrivacyAcknowledgement(activeAccount, *url);
  } else {
    zuq::log(Site::Plugin, LogLevel::Error,
             "%{public}@: Failed to sync the privacy acknowledgement information because we "
             "couldn't determine the privacy acknowledgement URL.",
             kClass);
  }
}

// Joins two dictionaries and keeps the higher number for each key. For example {a: 1, b: 3} and
// {a: 2, b: 1, c: 1} give {a: 2, b: 3, c: 1}.
Value::Dictionary ZuvioAccountsNotificationPlugin::_mergePrivacyAcknowledgementDictionary_withDictionary(
    const Value* first, const Value* second) {
  Value::Dictionary result;
  // The first dictionary is copied as it is. The test for string keys and numeric values applies
  // to entries of the second one.
  if (first && first->asDictionary()) result = *first->asDictionary();
  if (!second || !second->asDictionary()) return result;
  for (const auto& [key, value] : *second->asDictionary()) {
    if (!key.isString() || !value.isNumber()) continue;
    auto it = result.find(key);
    if (it == result.end()) {
      result[key] = value;
      continue;
    }
    // A value that cannot be read as an unsigned number counts as 0, so any higher number from the
    // second dictionary replaces it.
    const uint64_t mine = it->second.asUInt64().value_or(0);
    const uint64_t theirs = value.asUInt64().value_or(0);
    // On equal numbers the first dictionary's value stays.
    if (theirs > mine) it->second = value;
  }
  return result;
}

// ---- Sign-out resets ----

void ZuvioAccountsNotificationPlugin::_logoutOfAccount_store_logKey(const AccountRef& account,
                                                                   const AccountStoreRef&,
                                                                   const std::string& logKey) {
  auto services = facilities_.storeServices;
  // Unit tests skip the logout and nothing else; the resets below run in every case, also when no
  // logout operation is provided.
  if (!services->isRunningUnitTests()) {
    if (auto operation = services->logoutOperation(account, logKey)) {
      services->mainOperationQueue()->addOperation(operation);
      // Blocks the calling thread until the operation has run, so the resets see a finished
      // logout. In the did-change path this waits on the processing queue. A caller that the main
      // operation queue itself depends on would deadlock here.
      operation->waitUntilFinished();
    }
  }
  _resetAccountStoreExpiration();
  _resetFollowUpsForAccount_logKey(account, logKey);
  _setupAuthenticationControllerWithAccount(account);
  _resetStoreDownloadQueue();
  _resetTilebaseDefaultPNGSnapshots();
  _resetMusicSpecificPreferences();
}

// Forgets when each of the two token types was last used to authenticate. Other keys in the domain
// stay.
void ZuvioAccountsNotificationPlugin::_resetAccountStoreExpiration() {
  auto prefs = facilities_.preferences;
  prefs->removeValues(store::kPreferenceDomain, {store::kLastAuthenticationTimeKeyTokenType0});
  prefs->removeValues(store::kPreferenceDomain, {store::kLastAuthenticationTimeKeyTokenType1});
  // Writes the removal through to the file, where other processes read the domain.
  prefs->synchronize(store::kPreferenceDomain);
}

void ZuvioAccountsNotificationPlugin::_resetFollowUpsForAccount_logKey(const AccountRef&,
                                                                      const std::string&) {}

// Tells the identity controller that the store service no longer uses this identity. One request
// is made at most, by the alternate DSID if there is one and else by the DSID.
void ZuvioAccountsNotificationPlugin::_setupAuthenticationControllerWithAccount(
    const AccountRef& account) {
  auto controller = facilities_.identityController;
  if (!controller || !account) return;
  const Value* altDSID = account->accountPropertyForKey(store::kPropertyAltDSID);
  // An empty string is treated as missing and falls through to the DSID.
  if (altDSID && altDSID->asString() && !altDSID->asString()->empty()) {
    controller->setIdentityWithAltDSID_notInUseForService(*altDSID->asString(),
                                                          accounts::kIdentityServiceTypeStore);
    return;
  }
  const Value* dsid = account->accountPropertyForKey(store::kPropertyDSID);
  if (!dsid) return;
  std::string text;
  // The DSID may be stored as text or as a number, and the controller takes text, so a numeric 42
  // becomes "42". A value of another kind is ignored.
  if (const auto* s = dsid->asString()) {
    text = *s;
  } else if (auto n = dsid->asInt64()) {
    text = std::to_string(*n);
  } else {
    return;
  }
  controller->setIdentityWithDSID_notInUseForService(text, accounts::kIdentityServiceTypeStore);
}

// Sends one message to the private store service and does not wait for the answer. Neither handler
// reports back, so a missing service does not hold up or fail the sign-out.
void ZuvioAccountsNotificationPlugin::_resetStoreDownloadQueue() {
  Value::Dictionary message;
  // The message code sits under the string key "0", not under an integer key, and is sent as a
  // 64-bit integer.
  message[Value("0")] = Value(static_cast<int64_t>(kDownloadQueueResetMessage));
  auto connection = platform::ipc::Connection::create(store::kPrivateServiceName, {});
  connection->resume();
  // The connection lives until its one answer has come, whatever it is.
  connection->sendRequest(
      "message", Value(std::move(message)),
      [connection](const Value&) { connection->invalidate(); },
      [connection](const platform::ErrorRef&) { connection->invalidate(); });
}

void ZuvioAccountsNotificationPlugin::_resetTilebaseDefaultPNGSnapshots() {
  const std::string base = facilities_.storeServices->sharedResourcesDirectory();
  // Without a base directory the joined path would no longer point into the shared resources, so
  // nothing is removed.
  if (base.empty()) return;
  namespace files = platform::files;
  for (const char* bundleID : {"com.orvix.Trovelle", "com.orvix.Corvanta"}) {
    // Gives <base>/Library/Caches/Snapshots/<bundle identifier>, one folder for each of the two
    // apps.
    const std::string path = files::joinPath(
        files::joinPath(files::joinPath(files::joinPath(base, "Library"), "Caches"), "Snapshots"),
        bundleID);
    if (files::fileExists(path)) {
      zuq::log(Site::Plugin, LogLevel::Info, "%{public}@: Removing snapshots at path %{public}@.",
               kClass, path);
      platform::ErrorRef error;
      // A failure is logged and the loop goes on, so one stuck folder does not keep the other from
      // being removed.
      if (!files::removeFile(path, &error)) {
        zuq::log(Site::Plugin, LogLevel::Error, "%{public}@: Failed to remove %{public}@. %{public}@",
                 kClass, path, errorText(error));
      }
    } else {
      zuq::log(Site::Plugin, LogLevel::Info,
               "%{public}@: No snapshots exist at path %{public}@. There's nothing to remove.",
               kClass, path);
    }
  }
}

void ZuvioAccountsNotificationPlugin::_resetMusicSpecificPreferences() {
  auto prefs = facilities_.preferences;
  // Synchronized before the read, so that the decision rests on the stored preference and not on
  // an older value in memory.
  prefs->synchronize(kMusicPreferenceDomain);
  auto value = prefs->copyValue(kMusicPreferenceDomain, kRadioExplicitTracksEnabledKey);
  // Only a change from true to false is written and announced. An unset or false preference is
  // left as it is, so a repeated sign-out posts nothing.
  if (value && value->asBool().value_or(false)) {
    prefs->setValue(kMusicPreferenceDomain, kRadioExplicitTracksEnabledKey, Value(false));
    // Comes before the notification, so that a listener in another process reads the new value.
    prefs->synchronize(kMusicPreferenceDomain);
    platform::notify::post(kRadioExplicitTracksEnabledDidChangeNotification);
  }
  // Independent of the preference above: the radio data goes on every sign-out, provided there is
  // a radio library.
  if (auto radio = facilities_.storeServices->radioLibraryDataModel()) radio->deleteAllData();
}

void ZuvioAccountsNotificationPlugin::_resetSubscriptionStatusForAccount(const AccountRef& account) {
  if (!account) return;
  facilities_.storeServices->removeSubscriptionStatusDefaultsForAccountID(
      account->accountPropertyForKey(store::kPropertyDSID));
}

// Deletes the wish list kept under the account's numeric identifier. The account must have a DSID
// that is a number or text that parses as one; otherwise nothing is deleted.
void ZuvioAccountsNotificationPlugin::_resetWishlistForAccount(const AccountRef& account) {
  if (!account) return;
  const Value* dsid = account->accountPropertyForKey(store::kPropertyDSID);
  std::optional<int64_t> accountID;
  if (dsid && dsid->isNumber()) {
    accountID = dsid->asInt64();
  } else if (dsid && dsid->asString()) {
    // Text that is not a valid 64-bit integer gives no identifier, and the method ends at the
    // check below.
    accountID = platform::parseInt64(*dsid->asString());
  }
  if (!accountID) return;
  auto services = facilities_.storeServices;
  // Asks first, so that no deletion is requested for an account without a wish list.
  if (services->hasWishlistForAccountID(*accountID)) {
    services->deleteWishlistBackingStoreForAccountID(*accountID);
  }
}

// ---- Notifications and storefront ----

void ZuvioAccountsNotificationPlugin::_postAccountsChangedNotificationsIfNeededForAccount_oldAccount_withLogKey(
    const AccountRef& account, const AccountRef& oldAccount, const std::string& logKey) {
  // The internal notification goes out for every processed store account change, before the checks
  // that can hold back the public one.
  _postAccountsChangedInternalNotificationWithLogKey(logKey);
  // An edit of cookies alone, for example, gives an empty set here and ends without the public
  // notification.
  if (_changedPropertiesBetweenAccount_oldAccount(account, oldAccount).empty()) {
    zuq::log(Site::Plugin, LogLevel::Info,
             "%{public}@: [%{public}@] Refusing to post a com.orvix.zuviostored.accountschanged "
             "notification because nothing on the account actually changed.",
             kClass, logKey);
    return;
  }
  // The switch silences the public notification; the internal one has gone out by now.
  if (facilities_.storeServices->accountStoreChangeNotificationsDisabled()) {
    zuq::log(Site::Plugin, LogLevel::Info,
             "%{public}@: [%{public}@] Posting of com.orvix.zuviostored.accountschanged "
             "notifications is disabled.",
             kClass, logKey);
    return;
  }
  _postAccountsChangedNotificationWithLogKey(logKey);
}

void ZuvioAccountsNotificationPlugin::_postAccountsChangedInternalNotificationWithLogKey(
    const std::string& logKey) {
  zuq::log(Site::Plugin, LogLevel::Debug,
           "%{public}@: [%{public}@] Posting a com.orvix.zuviostored.accountschanged.internal "
           "notification.",
           kClass, logKey);
  platform::notify::post(kAccountsChangedInternalNotification);
}

void ZuvioAccountsNotificationPlugin::_postAccountsChangedNotificationWithLogKey(
    const std::string& logKey) {
  zuq::log(Site::Plugin, LogLevel::Debug,
           "%{public}@: [%{public}@] Posting a com.orvix.zuviostored.accountschanged notification.",
           kClass, logKey);
  platform::notify::post(store::kAccountsChangedNotification);
}

void ZuvioAccountsNotificationPlugin::_postActiveAccountChangedNotificationWithLogKey(
    const std::string& logKey) {
  zuq::log(Site::Plugin, LogLevel::Debug, "%{public}@: [%{public}@] Posting a %{public}@ notification.",
           kClass, logKey, store::kActiveAccountChangedNotification);
  platform::notify::post(store::kActiveAccountChangedNotification);
}

void ZuvioAccountsNotificationPlugin::_postStorefrontChangedNotificationWithLogKey(
    const std::string& logKey) {
  zuq::log(Site::Plugin, LogLevel::Debug, "%{public}@: [%{public}@] Posting a %{public}@ notification.",
           kClass, logKey, store::kStorefrontChangedNotification);
  platform::notify::post(store::kStorefrontChangedNotification);
}

// Names what differs between the two states, for the decision whether the change is worth
// announcing. With one record missing, everything the other holds counts as changed, apart from
// the cookies.
std::set<std::string> ZuvioAccountsNotificationPlugin::_changedPropertiesBetweenAccount_oldAccount(
    const AccountRef& account, const AccountRef& oldAccount) {
  std::set<std::string> names;
  std::set<Value> keys;
  for (const auto& record : {account, oldAccount}) {
    if (!record) continue;
    // Takes the keys of both records, so that an entry removed from the account is noticed as well
    // as an added one.
    for (const auto& [key, value] : record->accountProperties()) keys.insert(key);
  }
  // Cookies are left out, so a change in them does not count as a change of the account.
  keys.erase(Value(store::kPropertyCookies));
  for (const auto& key : keys) {
    const Value* a = nullptr;
    const Value* b = nullptr;
    if (account) {
      auto it = account->accountProperties().find(key);
      if (it != account->accountProperties().end()) a = &it->second;
    }
    if (oldAccount) {
      auto it = oldAccount->accountProperties().find(key);
      if (it != oldAccount->accountProperties().end()) b = &it->second;
    }
    // Skips a key when both sides are absent or hold equal values; a value on one side alone is a
    // change.
    if ((!a && !b) || (a && b && *a == *b)) continue;
    names.insert(key.asString() ? *key.asString() : key.description());
  }
  auto differs = [&](const char* name) {
    auto a = account ? account->attributeForName(name) : std::nullopt;
    auto b = oldAccount ? oldAccount->attributeForName(name) : std::nullopt;
    if (!a && !b) return false;
    if (!a || !b) return true;
    return *a != *b;
  };
  // Beyond the account properties just these three attributes count. A changed credential, for
  // example, does not lead to a public notification by itself.
  for (const char* name : {accounts::attribute::kAccountType, accounts::attribute::kActive,
                           accounts::attribute::kUsername}) {
    if (differs(name)) names.insert(name);
  }
  return names;
}

// Works out which storefront is in force after the change and announces it if it differs from the
// remembered one. An active account supplies its own; when the active account was switched off,
// deleted or has none, the local account's is used.
void ZuvioAccountsNotificationPlugin::_postStorefontChangedNotificationIfNeededForAccount_oldAccount_store_logKey(
    const AccountRef& account, const AccountRef& oldAccount, const AccountStoreRef& store,
    const std::string& logKey) {
  const bool isLocal = store::isLocalAccount(account);
  if (isLocal) {
    // The local account's storefront is in force only while no production account is active.
    if (_activeAccountExistsInStore(store)) {
      zuq::log(Site::Storefront, LogLevel::Info,
               "%{public}@: [%{public}@] There's an active account. We don't need to send a "
               "storefront changed notification for the local account.",
               kClass, logKey);
      return;
    }
  } else if (!wasActive(account) && !wasActive(oldAccount)) {
    zuq::log(Site::Storefront, LogLevel::Info,
             "%{public}@: [%{public}@] The account isn't active or its active status didn't "
             "change. We don't need to send a storefront changed notification for it.",
             kClass, logKey);
    return;
  }

  auto storefront = storefrontOf(account);
  // A deletion also arrives here, since there is no current record to read a storefront from.
  if (!storefront) {
    zuq::log(Site::Storefront, LogLevel::Error,
             "%{public}@: [%{public}@] The account doesn't have a storefront. Falling back to "
             "using the storefront of the local account.",
             kClass, logKey);
    storefront = storefrontOf(localAccountInStore(store));
  } else if (!wasActive(account) && !isLocal) {
    zuq::log(Site::Storefront, LogLevel::Info,
             "%{public}@: [%{public}@] The account isn't active. We'll use the storefront of the "
             "local account.",
             kClass, logKey);
    // The account was active until this change, so its storefront has just gone out of force even
    // though it is still on the record.
    storefront = storefrontOf(localAccountInStore(store));
  }
  // Returns before the preference is touched, so the last known storefront stays remembered.
  if (!storefront) {
    zuq::log(Site::Storefront, LogLevel::Error,
             "%{public}@: [%{public}@] We don't have a storefront. We won't send out a storefront "
             "changed notification.",
             kClass, logKey);
    return;
  }
  auto remembered = _activeStorefrontIdentifier();
  // With "A" remembered and "B" now in force, "B" is stored and posted; the next change that
  // yields "B" stops here. With nothing remembered yet, any storefront counts as changed.
  if (remembered && *remembered == *storefront) {
    zuq::log(Site::Storefront, LogLevel::Info,
             "%{public}@: [%{public}@] The storefront didn't change. We won't send out a "
             "storefront changed notification.",
             kClass, logKey);
    return;
  }
  // Written first: a listener that reads it on receipt sees the new value.
  _setActiveStorefrontIdentifier(storefront);
  zuq::log(Site::Storefront, LogLevel::Default,
           "%{public}@: [%{public}@] The storefront changed. Posting a storefront changed "
           "notification. oldStorefront = %{public}@ | newStorefront = %{public}@",
           kClass, logKey, hashed(remembered), hashed(storefront));
  _postStorefrontChangedNotificationWithLogKey(logKey);
}

// Keeps the local account on the storefront of the active account, so that the fallback has a
// value once nobody is signed in.
void ZuvioAccountsNotificationPlugin::_updateLocalAccountStorefrontIfNeededForAccount_store_logKey(
    const AccountRef& account, const AccountStoreRef& store, const std::string& logKey) {
  // The local account is the target here; copying it onto itself would be pointless.
  if (!account || store::isLocalAccount(account)) return;
  if (!account->isActive()) {
    zuq::log(Site::Plugin, LogLevel::Info,
             "%{public}@: We don't update the local account's storefront when inactive accounts "
             "change.",
             kClass);
    return;
  }
  auto storefront = storefrontOf(account);
  if (!storefront) {
    zuq::log(Site::Plugin, LogLevel::Error,
             "%{public}@: We can't update the local account's storefront because the changed "
             "account has no storefront.",
             kClass);
    return;
  }
  auto local = localAccountInStore(store);
  if (!local) {
    zuq::log(Site::Plugin, LogLevel::Info, "%{public}@: There's no local account. We'll create one.",
             kClass);
    // The new account gets the identifier that localAccountInStore looks for, so later calls find
    // it once it is saved. It starts inactive, as the local account must not be the active one.
    local = accounts::Account::create(storeType(store, accounts::kAccountTypeZuvioStore),
                                      store::kLocalAccountBackingIdentifier);
    local->setAccountDescription("Local");
    local->setActive(false);
  }
  // Spares a save when the values match. A local account created just above has no storefront yet,
  // so it does not stop here and gets saved.
  if (storefrontOf(local) == storefront) {
    zuq::log(Site::Plugin, LogLevel::Info,
             "%{public}@: The local account's storefront doesn't need to be updated.", kClass);
    return;
  }
  local->setAccountProperty_forKey(Value(*storefront), store::kPropertyStorefrontIdentifier);
  _saveAccount_inStore_logKey(local, store, logKey);
}

// Looks at production accounts; an active sandbox account does not count here.
bool ZuvioAccountsNotificationPlugin::_activeAccountExistsInStore(const AccountStoreRef& store) {
  for (const auto& account : accountsOfType(store, accounts::kAccountTypeZuvioStore)) {
    if (account->isActive()) return true;
  }
  return false;
}

std::optional<std::string> ZuvioAccountsNotificationPlugin::_activeStorefrontIdentifier() {
  auto value = facilities_.preferences->copyValue(store::kPreferenceDomain,
                                                               kActiveStorefrontIdentifierKey);
  // A stored value that is not a string is treated as no remembered storefront, so the next one
  // found is announced.
  if (!value || !value->asString()) return std::nullopt;
  return *value->asString();
}

// Without an identifier an empty Value is stored in place of the string. The synchronize writes it
// out before the caller posts the notification.
void ZuvioAccountsNotificationPlugin::_setActiveStorefrontIdentifier(
    const std::optional<std::string>& identifier) {
  auto prefs = facilities_.preferences;
  prefs->setValue(store::kPreferenceDomain, kActiveStorefrontIdentifierKey,
                  identifier ? Value(*identifier) : Value());
  prefs->synchronize(store::kPreferenceDomain);
}

// ---- Bag contract, property deltas and logging ----

bool ZuvioAccountsNotificationPlugin::_postServerInterestedPropertiesForAccount_oldAccount_changeType(
    const AccountRef& account, const AccountRef& oldAccount, int changeType) {
  return _postAccountFlagsForAccount_oldAccount_changeType(account, oldAccount, changeType);
}

bool ZuvioAccountsNotificationPlugin::_postAccountFlagsForAccount_oldAccount_changeType(
    const AccountRef& account, const AccountRef& oldAccount, int changeType) {
  // Additions and deletions are left out, and the flags need a current account to be read from.
  // That leaves modifications and failed saves.
  if (changeType == accounts::kAccountChangeTypeAdded ||
      changeType == accounts::kAccountChangeTypeDeleted || !account) {
    return false;
  }
  auto media = facilities_.mediaServices;
  auto flags = media->accountFlagsForAccount(account);
  // Without an old record the old flags are unknown, so any flags found on the account count as
  // changed.
  auto oldFlags = oldAccount ? media->accountFlagsForAccount(oldAccount) : std::nullopt;
  if ((!flags && !oldFlags) || (flags && oldFlags && *flags == *oldFlags)) return false;
  zuq::log(Site::Plugin, LogLevel::Info,
           "%{public}@: The account flags changed. Sending the new flags to the server.", kClass);
  return media->postAccountFlagsForAccount(account, std::make_shared<QTVBag_ZuvioAccounts>(facilities_.storeServices));
}

// Describes an account for the log with its personal values hashed. Store accounts use the store
// library's own description; the text built below serves the other types.
std::string ZuvioAccountsNotificationPlugin::_hashedDescriptionForAccount(const AccountRef& account) {
  if (!account) return "(null)";
  if (store::isStoreAccount(account)) return store::hashedDescription(account);
  std::optional<Value> username;
  if (account->username()) username = Value(*account->username());
  const Value* dsid = account->accountPropertyForKey(store::kPropertyDSID);
  std::optional<Value> dsidText;
  if (dsid) {
    // A numeric DSID is turned into text before hashing, so that 42 and "42" are hashed from the
    // same text and can be matched across log lines.
    if (auto n = dsid->asInt64(); n && dsid->isNumber()) {
      dsidText = Value(std::to_string(*n));
    } else {
      dsidText = *dsid;
    }
  }
  return platform::format(
      "<accountType = %@ | altDSID = %@ | DSID = %@ | username = %@ | backingIdentifier = %@>",
      account->accountType() ? account->accountType()->identifier() : std::string("(null)"),
      store::hashForLog(account->accountPropertyForKey(store::kPropertyAltDSID)),
      hashedValue(dsidText), hashedValue(username), account->identifier());
}

void ZuvioAccountsNotificationPlugin::_logDirtyPropertiesForAccount_oldAccount_logKey(
    const AccountRef& account, const AccountRef& oldAccount, const std::string& logKey) {
  // Returns before the deltas are built, so the comparison costs nothing unless debug logging is
  // on.
  if (!ZuvioAccountsNotificationPluginLogConfigRef()->debugEnabled()) return;
  for (const auto& delta : ZUQPropertyDelta::propertyDeltasForAccount_oldAccount(account, oldAccount)) {
    // The credential and the cookies sign the user in: not even their digest is logged.
    const bool secret = delta->isAccountProperty()
                            ? delta->key() == store::kPropertyCookies
                            : delta->key() == accounts::attribute::kCredential;
    // For a secret value just its presence is shown; other values appear as a hash. A change is
    // still visible, because the old and the new value are both listed.
    auto shown = [secret](const std::optional<Value>& value) {
      if (!secret) return hashedValue(value);
      return std::string(value ? "<present>" : "(null)");
    };
    zuq::log(Site::Oversize, LogLevel::Debug,
             "%{public}@: [%{public}@] %{public}@: value = %{public}@ | oldValue = %{public}@",
             kClass, logKey, store::hashForLog(delta->key()), shown(delta->value()),
             shown(delta->oldValue()));
  }
}
