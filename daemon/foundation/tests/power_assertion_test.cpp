/*
 * Checks that a system power assertion is held while all names of some registered group have live
 * activity tokens, and is released otherwise. Tests register groups, take and drop tokens, then
 * run the task environment, since the holder reacts to changes in queued work. A lockout timer
 * runs beside the assertion; once it fires, no new assertion is made until no group is complete.
 * An OS transaction accompanies the assertion but follows the groups, so it stays through a
 * lockout or a failed creation. expectIdle() and expectAsserting() check these parts together.
 */
#include "daemon/foundation/VKPowerAssertion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/testing/ScopedFoundationProcessObjects.h"
#include "platform/power/power.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using Token = std::shared_ptr<VKPowerAssertionActivity>;

// Each test has a holder of its own; activity names carry the test's name as well, so the
// log lines a test looks for are its own.
class VKPowerAssertionTest : public ::testing::Test {
 protected:
  // The power simulation is process-wide, so it is reset before and after each test. The test's
  // name becomes a prefix for the activity names.
  VKPowerAssertionTest() {
    platform::power::testing::reset();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = std::string(info->name()) + ".";
  }
  ~VKPowerAssertionTest() override {
    // Work still queued by the test runs first, so that it cannot touch the power simulation after
    // the reset.
    env_.runUntilIdle();
    platform::power::testing::reset();
  }

  std::string name(const std::string& n) const { return prefix_ + n; }
  Token token(const std::string& n) {
    auto t = VKPowerAssertionActivity::activityWithName(name(n));
    EXPECT_NE(t, nullptr);
    return t;
  }
  // Adds the prefix to the names just as token() does, so the two match up. The environment is run
  // so that the group is in place before the test goes on.
  void group(std::initializer_list<std::string> names) {
    std::set<std::string> set;
    for (const auto& n : names) set.insert(name(n));
    VKPowerAssertionActivity::addActivityGroup(set);
    env_.runUntilIdle();
  }
  // Also checks the type and the 480 second timeout of each live assertion, so a test that only
  // compares names covers these as well.
  std::vector<std::string> liveNames() const {
    std::vector<std::string> names;
    for (const auto& a : platform::power::PowerAssertionService::shared()->liveAssertions()) {
      EXPECT_EQ(a.type, platform::power::AssertionType::PreventUserIdleSystemSleep);
      EXPECT_EQ(a.timeoutSeconds, 480);
      names.push_back(a.name);
    }
    return names;
  }
  bool powerTransactionLive() const {
    for (const auto& n : VKOSTransactionLogger::sharedInstance()->outstandingTransactionNames()) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      if (n.rfind("powerAssertion.", 0) == 0) return true;
    }
    return false;
  }
  void expectIdle() {
    auto holder = VKPowerAssertion::sharedInstance();
    EXPECT_TRUE(liveNames().empty());
    EXPECT_EQ(holder->currentAssertion(), platform::power::kNullAssertionID);
    EXPECT_FALSE(holder->holdsTransaction());
    EXPECT_FALSE(holder->hasLockoutTimer());
    EXPECT_FALSE(holder->lockoutTimerDidTimeOut());
    EXPECT_FALSE(powerTransactionLive());
  }
  void expectAsserting() {
    auto holder = VKPowerAssertion::sharedInstance();
    EXPECT_EQ(liveNames(), std::vector<std::string>{"com.orvix.veskregistry"});
    EXPECT_NE(holder->currentAssertion(), platform::power::kNullAssertionID);
    EXPECT_TRUE(holder->holdsTransaction());
    EXPECT_TRUE(holder->hasLockoutTimer());
    EXPECT_TRUE(powerTransactionLive());
  }

  // The power assertion holds a keep-alive token, whose marker goes into the state directory.
  void SetUp() override { dir_.usePlatformDirectories(); }

  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir dir_;
  platform::testing::LogCapture log_;
  SimulatedFoundationFacilities simulated_;
  // Built from simulated_.facilities, so it must stay declared after simulated_: members are
  // initialised in the order of their declaration.
  ScopedFoundationProcessObjects objects_{simulated_.facilities};
  std::string prefix_;
};

TEST_F(VKPowerAssertionTest, GroupIsHeldExactlyWhileComplete) {
  group({"a", "b"});
  // One round drops a and the other drops b, as losing either name must break the group. The
  // second round also shows that the assertion can be taken again after a release.
  for (const char* dropped : {"a", "b"}) {
    SCOPED_TRACE(dropped);
    Token a = token("a");
    env_.runUntilIdle();
    expectIdle();

    Token b = token("b");
    env_.runUntilIdle();
    expectAsserting();

    (std::string(dropped) == "a" ? a : b).reset();
    env_.runUntilIdle();
    expectIdle();
  }
  EXPECT_TRUE(log_.contains("VKPowerAssertion creating lockout timer"));
  EXPECT_TRUE(log_.contains("VKPowerAssertion stopping/resetting lockout timer"));
}

TEST_F(VKPowerAssertionTest, TheSameNameCountsOncePerToken) {
  group({"a"});
  Token first = token("a");
  Token second = token("a");
  // Two tokens with the same name count as 2. Dropping one leaves 1, so the group stays complete
  // until the second goes as well.
  first.reset();
  env_.runUntilIdle();
  expectAsserting();
  second.reset();
  env_.runUntilIdle();
  expectIdle();
}

TEST_F(VKPowerAssertionTest, AGroupWithANameNeverLiveNeverCompletes) {
  group({"a", "never"});
  Token a = token("a");
  // The live name b belongs to no group and cannot stand in for the missing one.
  Token b = token("b");
  env_.runUntilIdle();
  expectIdle();
}

TEST_F(VKPowerAssertionTest, LockoutReleasesTheAssertionUntilNoGroupIsComplete) {
  group({"a"});
  auto holder = VKPowerAssertion::sharedInstance();
  Token a = token("a");
  // The lockout fires at 456 seconds: 455 leaves everything held and one more releases it. That is
  // 24 seconds ahead of the assertion's own 480 second timeout.
  env_.advance(455);
  expectAsserting();  // the lockout may not fire early
  env_.advance(1);
  EXPECT_TRUE(liveNames().empty());
  EXPECT_TRUE(holder->lockoutTimerDidTimeOut());
  EXPECT_FALSE(holder->hasLockoutTimer());
  EXPECT_TRUE(holder->holdsTransaction()) << "the daemon stays alive, only the assertion goes";

  // New tokens make the holder look at its groups again. The group is complete, but the lockout
  // flag still bars a new assertion, both for a name in the group and for an unrelated one.
  Token another = token("a");
  Token unrelated = token("x");
  env_.runUntilIdle();
  EXPECT_TRUE(liveNames().empty());
  EXPECT_TRUE(log_.contains(
      "Not creating VKPowerAssertion power assertion because the lockout timer has timed out!"));

  a.reset();
  env_.runUntilIdle();
  EXPECT_TRUE(liveNames().empty()) << "the group is still complete through the second token";
  // Dropping the last token of that name makes the group incomplete, which clears the lockout flag
  // along with the transaction. Only then can a new token lead to an assertion.
  another.reset();
  env_.runUntilIdle();
  expectIdle();

  Token again = token("a");
  env_.runUntilIdle();
  expectAsserting();
  env_.advance(456);
  EXPECT_TRUE(liveNames().empty()) << "the new stretch has a lockout timer of its own";
}

TEST_F(VKPowerAssertionTest, LockoutAlsoCountsTimeAsleep) {
  group({"a"});
  Token a = token("a");
  // The 456 seconds pass in simulated sleep and not through advance(), so a timer that stands
  // still during sleep would fail this test.
  env_.simulateSleep(456);
  env_.runUntilIdle();
  EXPECT_TRUE(VKPowerAssertion::sharedInstance()->lockoutTimerDidTimeOut());
}

TEST_F(VKPowerAssertionTest, RenameAppliesToTheHeldAndToTheNextAssertion) {
  group({"a"});
  // The suffix is remembered with nothing held and shows up in the name of the next assertion.
  VKPowerAssertionActivity::renameAssertionWithSuffix("early");
  env_.runUntilIdle();
  EXPECT_TRUE(platform::power::testing::events().empty()) << "nothing held, nothing changes";

  Token a = token("a");
  env_.runUntilIdle();
  EXPECT_EQ(liveNames(), std::vector<std::string>{"com.orvix.veskregistry.early"});
  const auto first = VKPowerAssertion::sharedInstance()->currentAssertion();

  VKPowerAssertionActivity::renameAssertionWithSuffix("x.y");
  env_.runUntilIdle();
  EXPECT_EQ(liveNames(), std::vector<std::string>{"com.orvix.veskregistry.x.y"});
  const auto second = VKPowerAssertion::sharedInstance()->currentAssertion();
  const auto events = platform::power::testing::events();
  // The three events are the first creation, the creation under the new name and the release of
  // the old one. Creating before releasing leaves no moment without an assertion.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], "create com.orvix.veskregistry.x.y -> " + std::to_string(second));
  EXPECT_EQ(events[2], "release " + std::to_string(first)) << "new one first, then the old";

  a.reset();
  env_.runUntilIdle();
  EXPECT_EQ(VKPowerAssertion::sharedInstance()->currentAssertionSuffix(), std::nullopt)
      << "releasing clears the suffix";
  // Taken after the suffix was cleared, so the assertion carries the plain name again.
  Token b = token("a");
  env_.runUntilIdle();
  EXPECT_EQ(liveNames(), std::vector<std::string>{"com.orvix.veskregistry"});
}

TEST_F(VKPowerAssertionTest, AFailedCreationIsRetriedAtTheNextChange) {
  group({"a"});
  platform::power::testing::setCreationFailure(true);
  Token a = token("a");
  env_.runUntilIdle();
  auto holder = VKPowerAssertion::sharedInstance();
  EXPECT_TRUE(liveNames().empty());
  // The failed creation leaves the transaction and the lockout timer in place, so only the
  // assertion itself is missing.
  EXPECT_TRUE(holder->holdsTransaction());
  EXPECT_TRUE(holder->hasLockoutTimer());

  platform::power::testing::setCreationFailure(false);
  // This name is in no group. Any change of activities makes the holder try again, and the group
  // completed by the first token now gets its assertion.
  Token b = token("other");
  env_.runUntilIdle();
  expectAsserting();
}

TEST_F(VKPowerAssertionTest, ActivityListsMarkWhatCameAndWent) {
  group({"solo"});
  Token a = token("solo");
  // The token is dropped before the environment runs, so its start and end are both still queued.
  // Each must nevertheless appear in a list of its own mark, + for the start and - for the end.
  a.reset();
  env_.runUntilIdle();
  // Other tests' activities may be live too; each list marks this one.
  auto listed = [&](const std::string& mark) {
    for (const auto& line : log_.lines()) {
      // Both conditions must hold on one line: the prefix picks out the activity lists, and the
      // mark directly before the prefixed name ties the entry to this test.
      if (line.rfind("VKPowerAssertion activities: ", 0) == 0 &&
          line.find(mark + name("solo")) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(listed("+"));
  EXPECT_TRUE(listed("-"));
}

}  // namespace
