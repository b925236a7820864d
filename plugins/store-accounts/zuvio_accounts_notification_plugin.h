/*
 * Declares the object that answers the accounts daemon before and after a store account changes,
 * together with the steps that carry a change through. Three overrides take calls from the daemon:
 * two return a bool and one returns nothing. The steps behind them receive the account, the store
 * and a log key as parameters rather than keeping them in the object. The state an instance holds
 * is its facilities and its processing queue, so the static helpers work from their arguments
 * alone. An instance comes from init, and its queue must be set before work is submitted to it.
 */
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/accounts/account.h"
#include "platform/accounts/account_store.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/value.h"
#include "plugins/store-accounts/zuq_facilities.h"

// The accounts daemon's store-account notification plug-in. The will-change and
// save-check entries run on the daemon's thread; every change the did-change entry
// accepts is processed on the one serial processing queue, in arrival order. It reaches
// the store, preferences, media services and identity controller it was made with.
class ZuvioAccountsNotificationPlugin
    : public platform::accounts::NotificationPlugin,
      public std::enable_shared_from_this<ZuvioAccountsNotificationPlugin> {
 public:
  using AccountRef = platform::accounts::AccountRef;
  using AccountStoreRef = platform::accounts::AccountStoreRef;

  // The label names the queue and does not select it; the queue in use is whichever one
  // processingQueue_ holds.
  static constexpr const char* kProcessingQueueLabel =
      "com.orvix.ZuvioAccountsNotificationPlugin.processingQueue";
  static constexpr const char* kAccountsChangedInternalNotification =
      "com.orvix.zuviostored.accountschanged.internal";
  static constexpr const char* kActiveStorefrontIdentifierKey =
      "AccountsNotificationPlugin.ActiveStorefrontIdentifier";
  static constexpr const char* kMusicPreferenceDomain = "com.orvix.mobilepockel";
  static constexpr const char* kRadioExplicitTracksEnabledKey = "RadioExplicitTracksEnabled";
  static constexpr const char* kRadioExplicitTracksEnabledDidChangeNotification =
      "com.orvix.Sonvara.RadioExplicitTracksEnabledDidChange";
  static constexpr int64_t kDownloadQueueResetMessage = 187;

  // The constructor is private, so std::make_shared cannot reach it and outside code has to come
  // through here. The object must be owned by a shared_ptr before any member calls
  // shared_from_this, which throws std::bad_weak_ptr otherwise; that also rules such a call out of
  // the constructor.
  static std::shared_ptr<ZuvioAccountsNotificationPlugin> init(const ZUQFacilities& facilities);
  static const char* className() { return "ZuvioAccountsNotificationPlugin"; }

  // Returns a reference to the member, not a copy. A caller that has to keep using the same queue
  // across a later setProcessingQueue must copy the ref.
  const platform::DispatchQueueRef& processingQueue() const { return processingQueue_; }
  // Replaces the ref without a lock, so call it before changes start to arrive. Work already
  // submitted to the earlier queue stays there, and serial order holds only among tasks on the
  // same queue.
  void setProcessingQueue(platform::DispatchQueueRef queue) { processingQueue_ = std::move(queue); }

  // Entry points.
  bool account_willChangeWithType_inStore_oldAccount(const AccountRef& account, int changeType,
                                                     const AccountStoreRef& store,
                                                     const AccountRef& oldAccount) override;
  bool canSaveAccount_inStore(const AccountRef& account, const AccountStoreRef& store) override;
  // Returns nothing, so unlike the two entries before it this one gives the daemon no answer. The
  // parameters are references that last only for the call; work put on the queue needs its own
  // copies.
  void account_didChangeWithType_inStore_oldAccount(const AccountRef& account, int changeType,
                                                    const AccountStoreRef& store,
                                                    const AccountRef& oldAccount) override;

  // Static, so the decision rests on the two accounts and the change type and can be tested
  // without facilities. The type is a plain int, so values outside the daemon's constants can be
  // passed.
  static bool _shouldProcessChangeForAccount_oldAccount_changeType(const AccountRef& account,
                                                                   const AccountRef& oldAccount,
                                                                   int changeType);
  // The name of the daemon's constant for the change type; nullopt for other values.
  static std::optional<std::string> _stringForAccountChangeType(int changeType);
  // The other accounts come in as a list instead of being looked up from the signature's store, so
  // a caller can try the rule against a chosen set.
  bool _canSaveAccount_withOtherAccounts_store(const AccountRef& account,
                                               const std::vector<AccountRef>& others,
                                               const AccountStoreRef& store);

  // Change processing.
  void _processAccountAddition_inStore_logKey(const AccountRef& account, const AccountStoreRef& store,
                                              const std::string& logKey);
  void _processNuvariAccountAddition_inStore_logKey(const AccountRef& account,
                                                    const AccountStoreRef& store,
                                                    const std::string& logKey);
  void _processZuvioAccountAddition_inStore_logKey(const AccountRef& account,
                                                   const AccountStoreRef& store,
                                                   const std::string& logKey);
  // Gets both states of the account, which the addition and deletion steps do not. The two refs
  // have the same type, so swapping them compiles; the current account comes first.
  void _processAccountModification_oldAccount_inStore_logKey(const AccountRef& account,
                                                             const AccountRef& oldAccount,
                                                             const AccountStoreRef& store,
                                                             const std::string& logKey);
  void _processZuvioAccountModification_oldAccount_inStore_logKey(const AccountRef& account,
                                                                  const AccountRef& oldAccount,
                                                                  const AccountStoreRef& store,
                                                                  const std::string& logKey);
  void _processKelmAccountModification_oldAccount_inStore_logKey(const AccountRef& account,
                                                                 const AccountRef& oldAccount,
                                                                 const AccountStoreRef& store,
                                                                 const std::string& logKey);
  // Takes a single account, so a caller holding both a current and an old one must decide which of
  // them stands for the deleted account.
  void _processAccountDeletion_inStore_logKey(const AccountRef& account, const AccountStoreRef& store,
                                              const std::string& logKey);
  void _deactivateAllAccountsExcept_inStore_logKey(const AccountRef& account,
                                                   const AccountStoreRef& store,
                                                   const std::string& logKey);
  // The log key is optional here, unlike in the steps above. A caller without one passes nullopt,
  // and a plain std::string converts to a temporary optional.
  static void _saveAccount_inStore_logKey(const AccountRef& account, const AccountStoreRef& store,
                                          const std::optional<std::string>& logKey);
  bool _mergePrivacyAcknowledgementUsingAccount_store(const AccountRef& account,
                                                      const AccountStoreRef& store);
  // Both accounts have the same type, so the compiler will not notice them swapped: the local
  // account goes first, the active one second.
  void _performOneWayMergeFromLocalAccount_toActiveAccount_store(const AccountRef& localAccount,
                                                                 const AccountRef& activeAccount,
                                                                 const AccountStoreRef& store);
  // Both inputs are pointers to const and the result is returned by value, so the caller receives
  // a separate dictionary and must store it itself.
  static platform::Value::Dictionary _mergePrivacyAcknowledgementDictionary_withDictionary(
      const platform::Value* first, const platform::Value* second);

  // Sign-out resets.
  void _logoutOfAccount_store_logKey(const AccountRef& account, const AccountStoreRef& store,
                                     const std::string& logKey);
  void _resetAccountStoreExpiration();
  void _resetFollowUpsForAccount_logKey(const AccountRef& account, const std::string& logKey);
  void _setupAuthenticationControllerWithAccount(const AccountRef& account);
  // Takes no account, so a caller cannot narrow this reset to one, unlike the resets that name an
  // account.
  void _resetStoreDownloadQueue();
  void _resetTilebaseDefaultPNGSnapshots();
  void _resetMusicSpecificPreferences();
  void _resetSubscriptionStatusForAccount(const AccountRef& account);
  void _resetWishlistForAccount(const AccountRef& account);

  // Notifications and storefront.
  void _postAccountsChangedNotificationsIfNeededForAccount_oldAccount_withLogKey(
      const AccountRef& account, const AccountRef& oldAccount, const std::string& logKey);
  static void _postAccountsChangedInternalNotificationWithLogKey(const std::string& logKey);
  static void _postAccountsChangedNotificationWithLogKey(const std::string& logKey);
  static void _postActiveAccountChangedNotificationWithLogKey(const std::string& logKey);
  static void _postStorefrontChangedNotificationWithLogKey(const std::string& logKey);
  // A set holds each entry once and in sorted order, so callers can test for a property directly.
  // It carries strings only; the values have to be read from the accounts.
  static std::set<std::string> _changedPropertiesBetweenAccount_oldAccount(
      const AccountRef& account, const AccountRef& oldAccount);
  void _postStorefontChangedNotificationIfNeededForAccount_oldAccount_store_logKey(
      const AccountRef& account, const AccountRef& oldAccount, const AccountStoreRef& store,
      const std::string& logKey);
  static void _updateLocalAccountStorefrontIfNeededForAccount_store_logKey(
      const AccountRef& account, const AccountStoreRef& store, const std::string& logKey);
  static bool _activeAccountExistsInStore(const AccountStoreRef& store);
  // An optional keeps "no identifier" apart from an identifier that is empty text. The setter
  // takes the same type, so a result read here can be passed back unchanged.
  std::optional<std::string> _activeStorefrontIdentifier();
  void _setActiveStorefrontIdentifier(const std::optional<std::string>& identifier);

  // Bag contract, property deltas and logging.
  bool _postServerInterestedPropertiesForAccount_oldAccount_changeType(
      const AccountRef& account, const AccountRef& oldAccount, int changeType);
  bool _postAccountFlagsForAccount_oldAccount_changeType(const AccountRef& account,
                                                         const AccountRef& oldAccount,
                                                         int changeType);
  static std::string _hashedDescriptionForAccount(const AccountRef& account);
  static void _logDirtyPropertiesForAccount_oldAccount_logKey(const AccountRef& account,
                                                              const AccountRef& oldAccount,
                                                              const std::string& logKey);

 private:
  // Taking the facilities by value and moving them costs one copy for a caller that keeps its own.
  // processingQueue_ is not initialised here and starts out default-constructed.
  explicit ZuvioAccountsNotificationPlugin(ZUQFacilities facilities)
      : facilities_(std::move(facilities)) {}
  // The local store account, or none.
  static AccountRef localAccountInStore(const AccountStoreRef& store);
  // The order differs from the did-change entry: change type and log key come first, and the store
  // sits between the two accounts. Every parameter but the type is a reference, so a task that
  // calls this later must capture copies, and a shared_ptr to the plug-in to keep it alive.
  void processChange(int changeType, const std::string& logKey, const AccountRef& account,
                     const AccountStoreRef& store, const AccountRef& oldAccount);

  ZUQFacilities facilities_;
  platform::DispatchQueueRef processingQueue_;
};
