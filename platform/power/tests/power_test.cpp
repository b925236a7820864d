/*
 * Tests the default power service: listing and release, expiry by timeout, and failed creation.
 * The service's records are shared by the whole process, so the fixture resets them before and
 * after each test. Timeouts are driven by advancing the test environment's clock, not by waiting.
 */
#include "platform/power/power.h"

#include <gtest/gtest.h>

#include "platform/testing/task_environment.h"

namespace power = platform::power;

namespace {

class PowerServiceTest : public ::testing::Test {
 protected:
  PowerServiceTest() { power::testing::reset(); }
  ~PowerServiceTest() override { power::testing::reset(); }

  power::AssertionID create(const std::string& name, double timeout) {
    // Starts at a non-zero value: if the service never wrote it, two creations would both give 99
    // and the check that they differ would fail.
    power::AssertionID id = 99;
    EXPECT_EQ(service_->createWithName(power::AssertionType::PreventUserIdleSystemSleep, name,
                                       timeout, power::TimeoutAction::Release, &id),
              power::kReturnSuccess);
    return id;
  }

  platform::testing::TaskEnvironment env_;
  std::shared_ptr<power::PowerAssertionService> service_ = power::PowerAssertionService::shared();
};

TEST_F(PowerServiceTest, CreatedAssertionsAreListedUntilReleased) {
  const auto a = create("one", 480);
  const auto b = create("two", 480);
  ASSERT_NE(a, power::kNullAssertionID);
  ASSERT_NE(a, b);
  auto live = service_->liveAssertions();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].name, "one");
  EXPECT_EQ(live[0].timeoutSeconds, 480);

  EXPECT_EQ(service_->release(a), power::kReturnSuccess);
  // The first release erased the entry, so a repeat finds nothing.
  EXPECT_EQ(service_->release(a), power::kReturnNotFound);
  EXPECT_EQ(service_->release(power::kNullAssertionID), power::kReturnNotFound);
  live = service_->liveAssertions();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].identifier, b);
}

TEST_F(PowerServiceTest, TimeoutReleasesTheAssertion) {
  const auto id = create("timed", 480);
  // At 479 of 480 seconds the assertion is still live; one more second reaches the timeout and
  // removes it.
  env_.advance(479);
  EXPECT_EQ(service_->liveAssertions().size(), 1u);
  env_.advance(1);
  EXPECT_TRUE(service_->liveAssertions().empty());
  EXPECT_EQ(service_->release(id), power::kReturnNotFound);
}

TEST_F(PowerServiceTest, FailedCreationGivesTheNullIdentifier) {
  power::testing::setCreationFailure(true);
  // A non-null start shows that the failing call itself writes the null identifier.
  power::AssertionID id = 5;
  EXPECT_EQ(service_->createWithName(power::AssertionType::PreventUserIdleSystemSleep, "x",
                                     480, power::TimeoutAction::Release, &id),
            power::kReturnError);
  EXPECT_EQ(id, power::kNullAssertionID);
  EXPECT_TRUE(service_->liveAssertions().empty());
  // The name is logged before the failure is decided, so it appears although nothing is live.
  EXPECT_EQ(power::testing::creationRequests(), std::vector<std::string>{"x"});
}

}  // namespace
