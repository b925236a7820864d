#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/dispatch/persistent_timer.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"

// Signs every account on the watch out, once, however many parts of the daemon ask at
// about the same time. Later requests are answered at once until reset(); a pass gives up
// after 120 seconds, and every caller gets the first error the pass saw.
//
// Reached from more than one queue (the registry daemon queue, the main queue of the delete
// step, the store's completions), so its lock stays.
class VKAccountsManager : public std::enable_shared_from_this<VKAccountsManager> {
 public:
  using Completion = std::function<void(const platform::ErrorRef&)>;
  using ProcessKiller = std::function<void(const std::string& processName)>;

  static constexpr double kSignOutTimeoutSeconds = 120;
  static constexpr double kKillSettleSeconds = 5;
  static constexpr const char* kTimerServiceIdentifier = "com.orvix.VeskRegistry.account.signout";
  // The platform's accounts daemon and its account-authentication daemon.
  static constexpr const char* kAccountsDaemonProcessName = "orvixaccountsd";
  static constexpr const char* kAuthenticationDaemonProcessName = "orvixauthd";

  // The process's one, which the process entry makes; none stops the process.
  static std::shared_ptr<VKAccountsManager> sharedInstance();
  // A manager over `store` (none: there are no accounts to sign out).
  static std::shared_ptr<VKAccountsManager> create(platform::accounts::AccountStoreRef store);
  static platform::Slot<VKAccountsManager>& slot();

  // The completion runs once, on `queue` (a global queue when none is given). Never waits
  // inside the call: the settling after a kill is a timer on that queue.
  void signOutAccountsWithKill_queue_completion(bool kill, platform::DispatchQueueRef queue,
                                                Completion completion);
  void reset();
  void fireCompletionBlocks();
  void signoutTimeout(platform::PersistentTimer& timer);

  // How the daemons are stopped; VKUnixProcessSignaler unless a test says otherwise.
  void setProcessKiller(ProcessKiller killer);

  std::string className() const { return "VKAccountsManager"; }

 private:
  explicit VKAccountsManager(platform::accounts::AccountStoreRef store);
  struct Waiter {
    platform::DispatchQueueRef queue;
    Completion completion;
  };
  // Under _lock.
  bool _addCompletionBlock(platform::DispatchQueueRef queue, Completion completion);
  static void callWaiters(std::vector<Waiter> waiters, const platform::ErrorRef& error);
  void postFire(const platform::DispatchQueueRef& queue);
  // The pass after the optional kill: give-up timer, then one removal per account.
  void removeAllAccounts(const platform::DispatchQueueRef& queue);

  std::mutex _lock;
  std::unique_ptr<std::vector<Waiter>> _completions;  // none when nobody waits
  platform::ErrorRef _error;
  bool _alreadySignedOut = false;
  platform::PersistentTimerRef _badBehaviorTimer;
  ProcessKiller _killer;
  const platform::accounts::AccountStoreRef _store;
};
