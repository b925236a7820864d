// Entry points: the will-change corrections, the duplicate check and the filter and
// dispatch of the did-change entry.
#include "platform/testing/unwired.h"
#include "plugins/store-accounts/tests/fixture.h"

namespace zuq_test {
namespace {

using Plugin = ZuvioAccountsNotificationPlugin;

// Leaves out one required facility at a time and expects the process to stop with a message that
// names it.
TEST_F(PluginTest, UnwiredFacilityStopsTheStartWithItsName) {
  // The threadsafe style re-runs the test binary for the child process instead of going on from a
  // plain fork, which matters once other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The four entries mirror the four lines of ZUQ_FACILITIES. A facility added to that list needs
  // an entry here too, or its absence goes untested.
  platform::testing::expectEachLeftOutNamed(facilities, "ZUQFacilities", {
      {"storeServices", &ZUQFacilities::storeServices},
      {"preferences", &ZUQFacilities::preferences},
      {"mediaServices", &ZUQFacilities::mediaServices},
      {"identityController", &ZUQFacilities::identityController},
  });
}

// Runs each row twice, first with the account as the current state and then as the previous state
// alone, since the filter falls back to the old record when the current one is null.
TEST(ZuvioFilterTest, ProcessesStoreChangesCloudAdditionsAndIdentityModificationsOnly) {
  struct Case {
    const char* type;
    int changeType;
    bool processed;
  };
  // The numbers are change types: 1 added, 2 modified, 3 deleted, 4 save failed. Store and sandbox
  // accounts pass with any type, the Nuvari account passes on addition, the Kelm account on
  // modification, and an unlisted account type is dropped.
  const Case cases[] = {
      {accounts::kAccountTypeZuvioStore, 1, true},       {accounts::kAccountTypeZuvioStore, 2, true},
      {accounts::kAccountTypeZuvioStore, 3, true},       {accounts::kAccountTypeZuvioStore, 4, true},
      {accounts::kAccountTypeZuvioStoreSandbox, 2, true}, {accounts::kAccountTypeNuvari, 1, true},
      {accounts::kAccountTypeNuvari, 2, false},          {accounts::kAccountTypeKelm, 2, true},
      {accounts::kAccountTypeKelm, 1, false},            {"com.orvix.account.Other", 1, false},
  };
  for (const auto& c : cases) {
    auto account = makeAccount({.identifier = "a", .type = c.type});
    EXPECT_EQ(Plugin::_shouldProcessChangeForAccount_oldAccount_changeType(account, nullptr, c.changeType),
              c.processed)
        << c.type << " " << c.changeType;
    // A deletion names its subject through the previous state.
    EXPECT_EQ(Plugin::_shouldProcessChangeForAccount_oldAccount_changeType(nullptr, account, c.changeType),
              c.processed);
  }
  // Without either record there is no subject, so none of the type checks matches.
  EXPECT_FALSE(Plugin::_shouldProcessChangeForAccount_oldAccount_changeType(nullptr, nullptr, 1));
  EXPECT_EQ(Plugin::_stringForAccountChangeType(3), "kAccountChangeTypeDeleted");
  // A number outside the four known types has no label; the caller then logs "(null)" in its
  // place.
  EXPECT_EQ(Plugin::_stringForAccountChangeType(7), std::nullopt);
}

// A modified cloud account fails the filter, so the entry returns before it makes a log key or
// queues a block. The empty log proves that not even the "Processing" lines ran.
TEST_F(PluginTest, IgnoredChangeLogsNothingAndDoesNothing) {
  auto cloud = makeAccount({.identifier = "cloud", .type = accounts::kAccountTypeNuvari});
  didChange(cloud, 2, cloud->copy());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(media.requests().empty());
  EXPECT_TRUE(posted().empty());
}

TEST_F(PluginTest, WillChangeLeavesNonStoreAccountsAlone) {
  auto cloud = makeAccount({.identifier = "cloud", .type = accounts::kAccountTypeNuvari, .active = true});
  // A scope of 1 on a store account would trigger the sandbox correction. Here it is bait: the
  // account has another type and must keep it.
  cloud->setAccountProperty_forKey(Value(uint64_t{1}), store::kPropertyScope);
  // Cleared after the setup, so that anything in the dirty set afterwards was written by the
  // plug-in.
  cloud->clearDirtyProperties();
  EXPECT_FALSE(plugin->account_willChangeWithType_inStore_oldAccount(cloud, 2, storeRef(), nullptr));
  EXPECT_TRUE(cloud->dirtyProperties().empty());
  // An account that is not a store account may be saved without a look at the other accounts.
  EXPECT_TRUE(plugin->canSaveAccount_inStore(cloud, storeRef()));
}

// The local account arrives active and is switched off in place, on the very object that is about
// to be saved.
TEST_F(PluginTest, ActiveLocalAccountIsSavedInactive) {
  auto local = makeAccount({.identifier = store::kLocalAccountBackingIdentifier, .active = true});
  plugin->account_willChangeWithType_inStore_oldAccount(local, 2, storeRef(), nullptr);
  EXPECT_FALSE(local->isActive());
  EXPECT_TRUE(logs.contains("The local Zuvio account cannot be the active account. Setting it as inactive."));
}

TEST_F(PluginTest, ProductionAccountWithSandboxScopeBecomesSandboxAccount) {
  // Starts with the UI off, so that the switch to on at the end can be seen.
  storeServices.setSandboxAccountUIEnabled(false);
  auto account = makeAccount({.identifier = "a", .active = true});
  account->setAccountProperty_forKey(Value(uint64_t{1}), store::kPropertyScope);
  plugin->account_willChangeWithType_inStore_oldAccount(account, 1, storeRef(), nullptr);
  EXPECT_EQ(account->accountType()->identifier(), accounts::kAccountTypeZuvioStoreSandbox);
  // The scope goes together with the old type, because the sandbox type now expresses it.
  EXPECT_EQ(account->accountPropertyForKey(store::kPropertyScope), nullptr);
  EXPECT_TRUE(logs.contains("Someone attempted to create a sandbox account using the account type for production accounts."));
  // Asked again after the type changed: the account is now an active sandbox account.
  EXPECT_TRUE(storeServices.sandboxAccountUIEnabled());
  EXPECT_TRUE(logs.contains("Enabling the UI for Zuvio sandbox accounts."));

  // A scope of 2 is present and numeric but not 1, so this account keeps the production type.
  auto other = makeAccount({.identifier = "b"});
  other->setAccountProperty_forKey(Value(uint64_t{2}), store::kPropertyScope);
  plugin->account_willChangeWithType_inStore_oldAccount(other, 1, storeRef(), nullptr);
  EXPECT_EQ(other->accountType()->identifier(), accounts::kAccountTypeZuvioStore);
}

// The account already has the sandbox type, so neither the privacy merge nor the type correction
// applies, and the flag already being on stops the last step.
TEST_F(PluginTest, SandboxUIIsTurnedOnOnlyWhenOff) {
  storeServices.setSandboxAccountUIEnabled(true);
  auto account = makeAccount({.identifier = "s", .type = accounts::kAccountTypeZuvioStoreSandbox, .active = true});
  plugin->account_willChangeWithType_inStore_oldAccount(account, 2, storeRef(), nullptr);
  EXPECT_TRUE(storeServices.calls().empty());
}

// One row of the duplicate check. The account being saved has DSID 7 in every row, so an entry of
// others with DSID 7 is a duplicate and any other number is not.
struct DuplicateCase {
  const char* name;
  bool savingActive;
  std::vector<std::pair<int64_t, bool>> others;  // (DSID, active), in list order
  bool allowDuplicates;
  bool expected;
  // Identifiers expected in the removal requests, in request order; others are named other0,
  // other1 and so on by their position.
  std::vector<std::string> removed;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

class DuplicateTest : public PluginTest, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(DuplicateTest, DecidesTheSave) {
  const auto& c = GetParam();
  storeServices.setAllowsDuplicateAccounts(c.allowDuplicates);
  int n = 0;
  for (const auto& [dsid, active] : c.others) {
    accountStore->insertAccount(
        makeAccount({.identifier = "other" + std::to_string(n++), .active = active, .dsid = dsid}));
  }
  auto account = makeAccount({.identifier = "new", .active = c.savingActive, .dsid = 7});
  EXPECT_EQ(plugin->canSaveAccount_inStore(account, storeRef()), c.expected);
  // Lets the removal requests and their completions run out before the request list is read.
  env.runUntilIdle();
  std::vector<std::string> removed;
  for (const auto& r : accountStore->requests()) {
    // A search from position 0 tests for a prefix. Dropping the 7 characters of "remove " turns
    // "remove other0" into "other0".
    if (r.rfind("remove ", 0) == 0) removed.push_back(r.substr(7));
  }
  EXPECT_EQ(removed, c.removed);
  // This line is logged before the others are looked at, so it is expected for refused and allowed
  // saves alike.
  EXPECT_TRUE(logs.contains("] Determining whether or not we can save"));
  EXPECT_TRUE(logs.contains("client = com.orvix.settings"));
}

// The same duplicate gives different results by activity: {7, false} is removed when the account
// being saved is active, but refuses the save when that account is inactive too. The debug setting
// turns a refusal into a yes without removing the active duplicate.
INSTANTIATE_TEST_SUITE_P(
    Cases, DuplicateTest,
    ::testing::Values(
        DuplicateCase{"NoDuplicate", true, {{1, true}, {2, false}}, false, true, {}},
        DuplicateCase{"InactiveDuplicateRemoved", true, {{7, false}}, false, true, {"other0"}},
        DuplicateCase{"ActiveDuplicateRefuses", true, {{7, true}}, false, false, {}},
        DuplicateCase{"InactiveSaveOfDuplicateRefused", false, {{7, false}}, false, false, {}},
        DuplicateCase{"AllowedByDebugSetting", true, {{7, true}}, true, true, {}},
        DuplicateCase{"NonDuplicateAfterRefusalUntouched", true, {{7, true}, {3, false}}, false, false, {}},
        // A refusing duplicate decides the save wherever it stands in the list, and an
        // inactive duplicate is then kept.
        DuplicateCase{"RefusalNotOverriddenByLaterInactive", true, {{7, true}, {7, false}}, false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The save is allowed as soon as the removal is requested, so its failure cannot change the answer
// and shows up in the log alone.
TEST_F(PluginTest, FailedRemovalOfDuplicateIsLogged) {
  accountStore->insertAccount(makeAccount({.identifier = "old", .dsid = 7}));
  accountStore->setRemoveError("old", platform::Error::make("com.orvix.accounts", 9));
  auto account = makeAccount({.identifier = "new", .active = true, .dsid = 7});
  EXPECT_TRUE(plugin->canSaveAccount_inStore(account, storeRef()));
  env.runUntilIdle();
  EXPECT_TRUE(logs.contains("ZuvioAccountsNotificationPlugin: [LK1] Failed to remove the duplicate inactive account. error = com.orvix.accounts:9"));
}

TEST_F(PluginTest, DidChangeQueuesOneBlockAndLogsAroundIt) {
  // Holding the queue separates what the entry logs at once from what the queued block logs later.
  plugin->processingQueue()->suspend();
  auto account = makeAccount({.identifier = "a", .storefront = "143441"});
  plugin->account_didChangeWithType_inStore_oldAccount(account, 1, storeRef(), nullptr);
  env.runUntilIdle();
  EXPECT_TRUE(logs.contains("ZuvioAccountsNotificationPlugin: [LK1] Queuing a request to process <ZuvioAccount: backingIdentifier = a"));
  EXPECT_TRUE(logs.contains("changeType = kAccountChangeTypeAdded | caller = com.orvix.settings"));
  // The block is queued but not run yet; this would fail if the change were processed in the
  // caller.
  EXPECT_FALSE(logs.contains("Processing the change."));
  plugin->processingQueue()->resume();
  env.runUntilIdle();
  auto lines = logs.lines();
  // Gives the index of the first line that contains the text, or lines.size() when no line does.
  auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("[LK1] Processing the change."), at("The new account's storefront ID"));
  EXPECT_LT(at("The new account's storefront ID"), at("[LK1] Finished processing the change."));
}

// Change type 4 matches no step in processChange, so nothing is deactivated or signed out. The
// notifications after the switch still compare both records, and active went from false to true.
TEST_F(PluginTest, SaveFailedChangeRunsNoStepButPostsNotifications) {
  auto account = makeAccount({.identifier = "a", .active = true, .storefront = "S"});
  auto old = makeAccount({.identifier = "a", .active = false, .storefront = "S"});
  didChange(account, 4, old);
  EXPECT_FALSE(logs.contains("The account was set to active."));
  EXPECT_EQ(posted(), activeAccountChangePosts());
}

TEST_F(PluginTest, BlockOfAPluginThatWentAwayOnlyLogs) {
  plugin->processingQueue()->suspend();
  // The queue is kept by its own reference, because the plug-in is destroyed while its block still
  // waits there.
  auto queue = plugin->processingQueue();
  plugin->account_didChangeWithType_inStore_oldAccount(
      makeAccount({.identifier = "a", .active = true, .storefront = "S"}), 1, storeRef(), nullptr);
  // Drops the plug-in before the block runs, so the weak reference in the block can no longer be
  // locked and the processing between the two log lines is skipped.
  plugin.reset();
  queue->resume();
  env.runUntilIdle();
  EXPECT_TRUE(logs.contains("[LK1] Processing the change."));
  EXPECT_TRUE(logs.contains("[LK1] Finished processing the change."));
  EXPECT_TRUE(posted().empty());
  EXPECT_TRUE(accountStore->requests().empty());
}

}  // namespace
}  // namespace zuq_test
