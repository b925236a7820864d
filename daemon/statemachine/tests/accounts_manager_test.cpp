/*
 * Checks how the accounts manager signs accounts out: the daemons it stops, the settling wait, the
 * shared removal pass, the give-up timer and reset(). The fixture posts requests on a queue of its
 * own, and process kills and answers land in one events_ list, so a test can check their order.
 * Time moves by env_.advance(), and runUntilIdle() lets posted work finish before the checks. A
 * simulated store answers removals, while a silent one holds them back for the timeout and reset
 * tests.
 */
#include "daemon/statemachine/VKAccountsManager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/testing/StateMachineTestObjects.h"
#include "platform/accounts/sim/simulated_account_store.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace {

using platform::accounts::Account;
using platform::accounts::AccountRef;
using platform::accounts::AccountType;

// A store whose removals never answer.
class SilentStore : public platform::accounts::AccountStore {
 public:
  // The lookups find nothing, so allAccounts() is the one query here that yields the accounts.
  std::optional<std::vector<AccountRef>> accountsWithAccountType(const platform::accounts::AccountTypeRef&) override {
    return std::nullopt;
  }
  AccountRef accountWithIdentifier(const std::string&) override { return nullptr; }
  platform::accounts::AccountTypeRef accountTypeWithAccountTypeIdentifier(const std::string&) override {
    return nullptr;
  }
  void removeAccount_withCompletionHandler(const AccountRef& account, Completion completion) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The completion is kept uncalled, leaving the removal open until a test calls it.
    held.push_back(std::move(completion));
  }
  void saveVerifiedAccount_withCompletionHandler(const AccountRef&, Completion) override {}
  std::string clientBundleID() const override { return {}; }
  std::vector<AccountRef> allAccounts() const override { return accounts; }
  std::vector<AccountRef> accounts;
  std::mutex mutex;
  std::vector<Completion> held;
};

class VKAccountsManagerTest : public ::testing::Test {
 protected:
  VKAccountsManagerTest() { useStore(store_); }
  ~VKAccountsManagerTest() override {
    // Lets posted work finish while the members it uses through this still exist.
    env_.runUntilIdle();
    // The silent store holds completions that hold the manager.
    if (silent_) silent_->held.clear();
  }

  void useStore(platform::accounts::AccountStoreRef store) {
    // Replaces the manager, so sign-out state from an earlier one does not carry over. The new one
    // needs its own process killer, which records names instead of stopping anything.
    manager_ = VKAccountsManager::create(std::move(store));
    manager_->setProcessKiller([this](const std::string& name) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back("kill " + name);
    });
  }

  void addAccount(const std::string& id) {
    store_->insertAccount(Account::create(std::make_shared<AccountType>("com.orvix.account.Test"), id));
  }
  void signOut(bool kill, const std::string& label) {
    // The request itself is made on the queue that the answer must come back on, as a caller
    // living on that queue would do.
    queue_->async([this, kill, label] {
      manager_->signOutAccountsWithKill_queue_completion(kill, queue_, [this, label](const platform::ErrorRef& e) {
        EXPECT_TRUE(queue_->isCurrent());
        std::lock_guard<std::mutex> lock(mutex_);
        // Gives "first ok", or "first error 5" for an error with code 5.
        events_.push_back(label + (e ? " error " + std::to_string(e->code()) : " ok"));
      });
    });
  }
  std::shared_ptr<SilentStore> useSilentStore(const std::vector<std::string>& ids) {
    auto silent = std::make_shared<SilentStore>();
    for (const auto& id : ids) silent->accounts.push_back(Account::create(std::make_shared<AccountType>("t"), id));
    useStore(silent);
    // Remembered so that the destructor can empty its held completions.
    silent_ = silent;
    return silent;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> removals() {
    std::vector<std::string> out;
    // Keeps the requests that start with "remove "; rfind() from position 0 is a prefix test.
    for (const auto& r : store_->requests())
      if (r.rfind("remove ", 0) == 0) out.push_back(r);
    return out;
  }

  // Declared first, so it is set up before the queue and managers and destroyed after them.
  platform::testing::TaskEnvironment env_;
  platform::testing::LogCapture log_;
  std::shared_ptr<platform::accounts::sim::SimulatedAccountStore> store_ =
      platform::accounts::sim::SimulatedAccountStore::create();
  std::shared_ptr<VKAccountsManager> manager_;
  std::shared_ptr<SilentStore> silent_;
  platform::DispatchQueueRef queue_ = platform::DispatchQueue::create("test.registryDaemonQueue");
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(VKAccountsManagerTest, KillsBothDaemonsWaitsFiveSecondsThenRemovesEveryAccount) {
  addAccount("a");
  addAccount("b");
  signOut(true, "first");
  env_.runUntilIdle();
  // The exact list also shows that the caller has not been answered yet.
  EXPECT_EQ(events(), (std::vector<std::string>{"kill orvixaccountsd", "kill orvixauthd"}));
  EXPECT_TRUE(removals().empty()) << "the store is used only after the daemons had time to go";
  env_.advance(4.9);
  EXPECT_TRUE(removals().empty());
  // Takes the total to 5.1 seconds, just past the settling; at 4.9 nothing had been removed.
  env_.advance(0.2);
  EXPECT_EQ(removals(), (std::vector<std::string>{"remove a", "remove b"}));
  EXPECT_TRUE(store_->allAccounts().empty());
  EXPECT_EQ(events().back(), "first ok");
  EXPECT_TRUE(log_.contains("VKRecovery: VKAccountsManager: 2 accounts present"));
  EXPECT_TRUE(log_.contains("VKRecovery: VKAccountsManager: We're done here."));
}

// Requests made while a pass runs wait for that pass, and all get the same result. Accounts a and
// c fail with 5 and 6, and the callers see 5, the first in account order.
TEST_F(VKAccountsManagerTest, RequestsDuringAPassShareItAndTheFirstErrorInOrder) {
  for (auto id : {"a", "b", "c"}) addAccount(id);
  store_->setRemoveError("a", platform::Error::make("test", 5));
  store_->setRemoveError("c", platform::Error::make("test", 6));
  signOut(false, "first");
  signOut(false, "second");
  signOut(false, "third");
  env_.runUntilIdle();
  EXPECT_EQ(removals().size(), 3u) << "one removal pass";
  EXPECT_EQ(events(), (std::vector<std::string>{"first error 5", "second error 5", "third error 5"}));

  // Done: no second pass, answered with no error.
  log_.clear();
  // The new account stays in the store, because a finished pass is not repeated without reset().
  addAccount("d");
  signOut(false, "later");
  env_.runUntilIdle();
  EXPECT_EQ(removals().size(), 3u);
  EXPECT_EQ(events().back(), "later ok");
  EXPECT_TRUE(log_.contains("We already signed out before, not doing it again."));

  // Reset: a fresh pass over what is left.
  store_->setRemoveError("a", nullptr);
  store_->setRemoveError("c", nullptr);
  manager_->reset();
  signOut(false, "after reset");
  env_.runUntilIdle();
  // Three requests from the first pass plus three now: a and c, whose removal failed, and d.
  // Account b was already gone.
  EXPECT_EQ(removals().size(), 6u);
  EXPECT_TRUE(store_->allAccounts().empty());
  EXPECT_EQ(events().back(), "after reset ok");
}

// The first round has a store without accounts, the second has no store at all; both should answer
// without an error.
TEST_F(VKAccountsManagerTest, NoStoreOrNoAccountsEndsAtOnceAndStopsTheGiveUpTimer) {
  for (bool withStore : {true, false}) {
    SCOPED_TRACE(withStore);
    if (!withStore) useStore(nullptr);
    manager_->reset();
    signOut(false, "x");
    env_.runUntilIdle();
    EXPECT_EQ(events().back(), "x ok");
    EXPECT_TRUE(log_.contains("VKRecovery: VKAccountsManager: No accounts found to delete."));
    // Cleared so that the checks that follow, and the next round's, cannot match messages from
    // before.
    log_.clear();
    // Moves past the give-up time: a timer left running would log its timeout here.
    env_.advance(VKAccountsManager::kSignOutTimeoutSeconds + 1);
    EXPECT_FALSE(log_.contains("Signout timeout")) << "the timer stopped with the pass";
  }
}

TEST_F(VKAccountsManagerTest, AStoreThatNeverAnswersIsGivenUpAfter120Seconds) {
  auto silent = useSilentStore({"a", "b"});
  signOut(false, "first");
  env_.runUntilIdle();
  env_.advance(119);
  EXPECT_TRUE(events().empty());
  // Brings the total to 120.5 seconds. The caller is answered without an error, since no removal
  // had reported one by then.
  env_.advance(1.5);
  EXPECT_EQ(events(), (std::vector<std::string>{"first ok"}));
  EXPECT_TRUE(log_.contains("VKRecovery: VKAccountsManager: Signout timeout. Giving up."));

  // Late removals still count down and end the pass again, harmlessly.
  std::vector<platform::accounts::AccountStore::Completion> held;
  {
    std::lock_guard<std::mutex> lock(silent->mutex);
    // Copied out so the completions are called without the lock; one that asked the store for
    // another removal would otherwise block on this mutex.
    held = silent->held;
  }
  ASSERT_EQ(held.size(), 2u);
  held[0](false, platform::Error::make("late", 9));
  held[1](true, nullptr);
  env_.runUntilIdle();
  EXPECT_TRUE(log_.contains("VKRecovery: VKAccountsManager: We're done here."));
  signOut(false, "since");
  env_.runUntilIdle();
  EXPECT_EQ(events().back(), "since ok") << "the late error went to the callers waiting then: none";
  // Two events in all, "first ok" and "since ok", so the late end of the pass did not answer the
  // first caller again.
  EXPECT_EQ(events().size(), 2u);
}

// Covers both waits of a kill pass, the settling and the silent store, and checks that neither
// blocks the queue the request came from.
TEST_F(VKAccountsManagerTest, AKillPassNeverHoldsTheCallersQueueAndAnswersAtTheBound) {
  auto silent = useSilentStore({"a"});
  signOut(true, "first");
  // Other work on the caller's queue runs during the settling and while the store is silent.
  auto markOnQueue = [this](const std::string& label) {
    queue_->async([this, label] {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(label);
    });
    env_.runUntilIdle();
  };
  markOnQueue("during settling");
  EXPECT_EQ(events().back(), "during settling") << "ran before the settling ended";
  env_.advance(VKAccountsManager::kKillSettleSeconds);
  {
    std::lock_guard<std::mutex> lock(silent->mutex);
    EXPECT_EQ(silent->held.size(), 1u) << "the removal was asked after the settling";
  }
  markOnQueue("while the store is silent");
  EXPECT_EQ(events().back(), "while the store is silent");
  // The give-up time counts from the end of the settling. With waits of 5 and 120 seconds, this is
  // 124.5 seconds after the request and there is still no answer; one more second brings it.
  env_.advance(VKAccountsManager::kSignOutTimeoutSeconds - 0.5);
  EXPECT_EQ(events(), (std::vector<std::string>{"kill orvixaccountsd", "kill orvixauthd", "during settling",
                                                "while the store is silent"}));
  env_.advance(1);
  EXPECT_EQ(events().back(), "first ok");
  EXPECT_TRUE(log_.contains("VKRecovery: VKAccountsManager: Signout timeout. Giving up."));
}

// reset() does not drop callers in the middle of a pass: it answers them with the first error so
// far, here none, so the entry is "waiting ok".
TEST_F(VKAccountsManagerTest, ResetReleasesWaitingCallersWithTheErrorSoFar) {
  auto silent = useSilentStore({"a"});
  signOut(false, "waiting");
  env_.runUntilIdle();
  EXPECT_TRUE(events().empty());
  manager_->reset();
  env_.runUntilIdle();
  EXPECT_EQ(events(), (std::vector<std::string>{"waiting ok"}));
  // The next request after a reset starts a new pass.
  signOut(false, "next");
  env_.runUntilIdle();
  std::lock_guard<std::mutex> lock(silent->mutex);
  // One removal left open by the abandoned pass and one from the new pass, which shows that the
  // account was asked for again.
  EXPECT_EQ(silent->held.size(), 2u);
}

// Works without the fixture, because the helper puts its own manager in the shared slot. The inner
// scope ends the helper's life, so the last check finds the slot without a manager.
TEST(VKAccountsManagerSharedTest, TheSharedInstanceIsTheOneWiredAndNoneStopsTheProcessWithItsName) {
  {
    StateMachineTestObjects objects;
    EXPECT_EQ(VKAccountsManager::sharedInstance(), objects.accountsManager());
    EXPECT_EQ(VKAccountsManager::sharedInstance(), VKAccountsManager::sharedInstance());
  }
  // The death test runs the call in a child process and matches its error output, so the test
  // program itself carries on.
  EXPECT_DEATH(VKAccountsManager::sharedInstance(), "VKAccountsManager is not wired");
}

}  // namespace
