/*
 * Runs one account sign-out pass for however many callers ask while it is in progress. A request
 * joins the waiter list, and the call that creates the list starts the pass: an optional kill of
 * two daemons, a settling delay, then a removal for each account under a give-up timer. The last
 * removal, an empty account list and the timer all end in fireCompletionBlocks, which marks the
 * work done and answers the waiters. The lock guards the shared state and is released before the
 * killer, store, timer or completions are called.
 */
#include "daemon/statemachine/VKAccountsManager.h"

#include "daemon/foundation/VKUnixProcessSignaler.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/time/clock.h"

namespace {
platform::LogRef accountsLog() { return vk_daemon_log(); }
}  // namespace

platform::Slot<VKAccountsManager>& VKAccountsManager::slot() {
  static platform::Slot<VKAccountsManager> slot("VKAccountsManager", nullptr);
  return slot;
}

std::shared_ptr<VKAccountsManager> VKAccountsManager::sharedInstance() { return slot().required(); }

// The constructor is private, which rules out std::make_shared here. The manager must be owned by
// a shared_ptr because the pass calls shared_from_this().
std::shared_ptr<VKAccountsManager> VKAccountsManager::create(platform::accounts::AccountStoreRef store) {
  return std::shared_ptr<VKAccountsManager>(new VKAccountsManager(std::move(store)));
}

VKAccountsManager::VKAccountsManager(platform::accounts::AccountStoreRef store)
    : _killer([](const std::string& name) { VKUnixProcessSignaler::killProcessNamed(name); }),
      _store(std::move(store)) {}

// A pass copies the killer when it is requested, so a change made here reaches later requests
// only.
void VKAccountsManager::setProcessKiller(ProcessKiller killer) {
  std::lock_guard<std::mutex> lock(_lock);
  _killer = std::move(killer);
}

// The existence of the list, not its length, marks a pass as under way. A call without a
// completion therefore still creates the list and returns true, and the next caller joins instead
// of starting a second pass.
bool VKAccountsManager::_addCompletionBlock(platform::DispatchQueueRef queue, Completion completion) {
  bool first = false;
  if (!_completions) {
    _completions = std::make_unique<std::vector<Waiter>>();
    first = true;
  }
  if (completion) _completions->push_back({std::move(queue), std::move(completion)});
  return first;
}

void VKAccountsManager::callWaiters(std::vector<Waiter> waiters, const platform::ErrorRef& error) {
  // Each caller is answered on its own queue, whichever caller's queue ends the pass.
  for (auto& waiter : waiters) {
    auto queue = waiter.queue ? waiter.queue : platform::DispatchQueue::global(0);
    queue->async([completion = std::move(waiter.completion), error] { completion(error); });
  }
}

// The hop through a queue keeps completions from being handed out inside the caller's own call,
// and the captured pointer keeps the manager alive until then.
void VKAccountsManager::postFire(const platform::DispatchQueueRef& queue) {
  auto self = shared_from_this();
  (queue ? queue : platform::DispatchQueue::global(0))->async([self] { self->fireCompletionBlocks(); });
}

void VKAccountsManager::signOutAccountsWithKill_queue_completion(bool kill, platform::DispatchQueueRef queue,
                                                                 Completion completion) {
  bool starts = false;
  bool alreadyDone = false;
  ProcessKiller killer;
  {
    std::lock_guard<std::mutex> lock(_lock);
    bool first = _addCompletionBlock(queue, std::move(completion));
    starts = first && !_alreadySignedOut;
    alreadyDone = _alreadySignedOut;
    killer = _killer;
  }
  // The waiter is already on the list, so posting a fire is enough to answer it. If two such
  // requests share a list, the first fire answers both.
  if (alreadyDone) {
    accountsLog()->logDefault("VKRecovery: VKAccountsManager: We already signed out before, not doing it again.");
    postFire(queue);
    return;
  }
  if (!starts) return;

  if (kill) {
    if (killer) {
      killer(kAccountsDaemonProcessName);
      killer(kAuthenticationDaemonProcessName);
    }
    // Let them go before the store is used, without holding the caller's queue meanwhile.
    auto self = shared_from_this();
    (queue ? queue : platform::DispatchQueue::global(0))
        ->after(static_cast<int64_t>(kKillSettleSeconds * platform::Clock::kNanosPerSecond),
                [self, queue] { self->removeAllAccounts(queue); });
    return;
  }
  removeAllAccounts(queue);
}

void VKAccountsManager::removeAllAccounts(const platform::DispatchQueueRef& queue) {
  // The manager holds the timer, so a strong capture in the timer's block would form a cycle.
  std::weak_ptr<VKAccountsManager> weak = weak_from_this();
  auto timer = platform::PersistentTimer::create(
      kSignOutTimeoutSeconds, kTimerServiceIdentifier,
      queue ? queue : platform::DispatchQueue::global(0), [weak](platform::PersistentTimer& fired) {
        if (auto self = weak.lock()) self->signoutTimeout(fired);
      });
  // The clock starts before the store is touched, so slow removals count against the 120 seconds.
  // After a kill the 5 second settling comes first, which puts the give-up about 125 seconds after
  // the request.
  timer->schedule();
  platform::PersistentTimerRef replaced;
  {
    std::lock_guard<std::mutex> lock(_lock);
    replaced = std::move(_badBehaviorTimer);
    _badBehaviorTimer = timer;
  }
  if (replaced) replaced->invalidate();

  accountsLog()->logDefault("VKRecovery: VKAccountsManager: Fetching account store");
  const auto& store = _store;
  accountsLog()->logDefault("VKRecovery: VKAccountsManager: Fetching accounts");
  std::vector<platform::accounts::AccountRef> accounts;
  if (store) accounts = store->allAccounts();
  if (accounts.empty()) {
    accountsLog()->logDefault("VKRecovery: VKAccountsManager: No accounts found to delete.");
    postFire(queue);
    return;
  }

  accountsLog()->logDefault("VKRecovery: VKAccountsManager: %lu accounts present",
                            static_cast<unsigned long>(accounts.size()));
  // Shared by the removal handlers and changed under _lock. With three accounts it goes 3, 2, 1,
  // 0, and only the handler that reaches 0 posts the fire. The test for > 0 keeps the unsigned
  // count from wrapping.
  auto remaining = std::make_shared<size_t>(accounts.size());
  auto self = shared_from_this();
  for (const auto& account : accounts) {
    std::string name = account->description();
    store->removeAccount_withCompletionHandler(
        account, [self, remaining, name, queue](bool, const platform::ErrorRef& error) {
          if (error) {
            accountsLog()->logDefault("VKRecovery: VKAccountsManager: Account %@ failed to remove with error %@", name,
                                      error->safeDescription());
          } else {
            accountsLog()->logDefault("VKRecovery: VKAccountsManager: Removed account %@", name);
          }
          bool done = false;
          {
            std::lock_guard<std::mutex> lock(self->_lock);
            // The first failure is kept and later ones are only logged; a failed removal still
            // counts towards the end of the pass.
            if (error && !self->_error) self->_error = error;
            if (*remaining > 0) done = --*remaining == 0;
          }
          if (done) {
            accountsLog()->logDefault("VKRecovery: VKAccountsManager: We're done here.");
            self->postFire(queue);
          }
        });
  }
}

void VKAccountsManager::fireCompletionBlocks() {
  platform::PersistentTimerRef timer;
  std::vector<Waiter> waiters;
  platform::ErrorRef error;
  {
    std::lock_guard<std::mutex> lock(_lock);
    timer = std::move(_badBehaviorTimer);
    _alreadySignedOut = true;
    error = std::move(_error);
    if (_completions) waiters = std::move(*_completions);
    // Moving the waiters out leaves an empty vector behind, which would still look like a running
    // pass, so the list itself has to go.
    _completions.reset();
  }
  if (timer) timer->invalidate();
  callWaiters(std::move(waiters), error);
}

// Opens the way for a new pass. Callers still waiting are answered now with the error seen so far,
// rather than being dropped with the list.
void VKAccountsManager::reset() {
  std::vector<Waiter> waiters;
  platform::ErrorRef error;
  {
    std::lock_guard<std::mutex> lock(_lock);
    _alreadySignedOut = false;
    error = std::move(_error);
    if (_completions) waiters = std::move(*_completions);
    _completions.reset();
  }
  callWaiters(std::move(waiters), error);
}

void VKAccountsManager::signoutTimeout(platform::PersistentTimer&) {
  accountsLog()->logDefault("VKRecovery: VKAccountsManager: Signout timeout. Giving up.");
  fireCompletionBlocks();
}
