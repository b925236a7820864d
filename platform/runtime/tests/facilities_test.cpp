#include "platform/runtime/facilities.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/testing/unwired.h"

namespace {

// A facility whose slot answers a shared instance.
struct Installed {
  static std::shared_ptr<Installed> shared() {
    static auto instance = std::make_shared<Installed>();
    return instance;
  }
};

// A facility the process keeps for its whole life and answers by reference.
struct ProcessOwn {
  static ProcessOwn& shared() {
    static ProcessOwn instance;
    return instance;
  }
};

// A facility each reader makes afresh; its shared() must not be what is read.
struct Made {
  static std::shared_ptr<Made> shared() { return nullptr; }
  static std::shared_ptr<Made> create() { return std::make_shared<Made>(); }
};

#define TEST_FACILITIES(required, optional)          \
  required(Installed, installed)                     \
  required(ProcessOwn, processOwn)                   \
  /* Read with an expression instead of shared(). */ \
  required(Made, made, Made::create())               \
  optional(Installed, hostMayLack)

struct TestFacilities {
  VESK_FACILITIES(TestFacilities, TEST_FACILITIES)
};

VESK_DEFINE_FACILITIES(TestFacilities, TEST_FACILITIES)

TEST(FacilityListTest, InForceHoldsEachFacilityAsItsReaderAnswersIt) {
  const auto facilities = TestFacilities::inForce();
  EXPECT_EQ(facilities.installed, Installed::shared());
  EXPECT_EQ(facilities.hostMayLack, Installed::shared());
  // The process's own instance is shared, never owned: releasing the struct must not free it.
  EXPECT_EQ(facilities.processOwn.get(), &ProcessOwn::shared());
  EXPECT_EQ(facilities.processOwn.use_count(), 0);
  ASSERT_TRUE(facilities.made);
  EXPECT_EQ(facilities.made.use_count(), 1);
}

TEST(FacilityListDeathTest, RequireAllNamesTheRequiredMemberMissingAndLetsAnOptionalOneBe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::testing::expectEachLeftOutNamed(TestFacilities::inForce(), "TestFacilities", {
      {"installed", &TestFacilities::installed},
      {"processOwn", &TestFacilities::processOwn},
      {"made", &TestFacilities::made},
  });
  auto withoutOptional = TestFacilities::inForce();
  withoutOptional.hostMayLack.reset();
  withoutOptional.requireAll();
  // Two missing: the one named is the first in the list.
  auto twoMissing = TestFacilities::inForce();
  twoMissing.made.reset();
  twoMissing.installed.reset();
  EXPECT_DEATH(twoMissing.requireAll(), "TestFacilities: installed is not wired");
}

}  // namespace
