/*
 * Checks that switching launch notifications on or off registers or removes the whole list, and
 * does so only when the stored state calls for it. The controller keeps its progress in
 * preferences: 0 for not settled, 1 for removed and 2 for registered. Tests put a value there with
 * setStored(), call the controller, then compare the simulated launch service's history with the
 * value left behind.
 */
#include "daemon/foundation/VKLaunchNotificationController.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/foundation/VKPreferences.h"
#include "platform/launch/launch.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace launch = platform::launch;

namespace {

class VKLaunchNotificationControllerTest : public ::testing::Test {
 protected:
  VKLaunchNotificationControllerTest() {
    dir_.usePlatformDirectories();
    launch::testing::reset();
    // Per process as per boot: each test starts as a fresh boot.
    setStored(0);
  }
  ~VKLaunchNotificationControllerTest() override { launch::testing::reset(); }

  // Writes the controller's own preference key directly, which lets a test begin from states that
  // a plain call would not leave, such as 0 or 7.
  static void setStored(int64_t v) {
    VKLaunchNotificationController::prefs()->setObject_forKeyedSubscript(
        platform::Value(v), VKLaunchNotificationController::kNotificationsEnabledKey);
  }
  // A missing value comes back as nullopt, so it cannot be mistaken for a stored 0.
  static std::optional<int64_t> stored() {
    auto v = VKLaunchNotificationController::prefs()->objectForKeyedSubscript(
        VKLaunchNotificationController::kNotificationsEnabledKey);
    if (!v) return std::nullopt;
    return v->asInt64();
  }
  static std::vector<std::string> registeredNames() {
    return launch::testing::registeredEventNames(launch::kNotificationMatchingStream);
  }

  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir dir_;
  platform::testing::LogCapture log_;
  VKLaunchNotificationController controller_;
};

TEST_F(VKLaunchNotificationControllerTest, RepeatedWishRegistersOnceAndTheOtherRemovesAll) {
  controller_.setNotificationsEnabled(true);
  controller_.setNotificationsEnabled(true);
  const auto& all = VKLaunchNotificationController::launchNotifications();
  ASSERT_EQ(all.size(), 4u);
  const auto history = launch::testing::history();
  // Two calls leave 4 entries and not 8: the first one stored 2, and the second found its wish
  // already met.
  ASSERT_EQ(history.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& r = history[i];
    EXPECT_EQ(r.name, all[i]) << "registered in the list's order";
    ASSERT_TRUE(r.descriptor);
    EXPECT_EQ(*r.descriptor, launch::notificationDescriptor(all[i]));
  }
  EXPECT_EQ(stored(), 2);

  controller_.setNotificationsEnabled(false);
  // The history keeps removals as well as registrations, so 4 + 4 makes 8, while the list of
  // registered names is empty again.
  EXPECT_EQ(launch::testing::history().size(), 8u);
  EXPECT_TRUE(registeredNames().empty());
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(log_.count("VKLaunchNotificationController: disabling launch notification "), 4u);
}

TEST_F(VKLaunchNotificationControllerTest, FirstCallOfABootRemovesEvenWhenNothingWasRegistered) {
  // The fixture stored 0, which does not count as already disabled, so the removals are carried
  // out. They show in the history as entries without a descriptor.
  controller_.setNotificationsEnabled(false);
  const auto history = launch::testing::history();
  ASSERT_EQ(history.size(), 4u);
  for (const auto& r : history) EXPECT_FALSE(r.descriptor);
  EXPECT_EQ(stored(), 1);
}

TEST_F(VKLaunchNotificationControllerTest, StoredStateIsZeroWhileRegistering) {
  std::vector<std::optional<int64_t>> duringRegistration;
  // The observer runs during the controller's call, once per registration, so it sees the stored
  // value between the old 1 and the final 2. Holding 0 in that stretch means a run cut off halfway
  // is not taken for a finished one.
  launch::testing::setRegistrationObserver(
      [&](const launch::testing::Registration&) { duringRegistration.push_back(stored()); });
  setStored(1);
  controller_.setNotificationsEnabled(true);
  EXPECT_EQ(duringRegistration, (std::vector<std::optional<int64_t>>(4, int64_t{0})));
  EXPECT_EQ(stored(), 2);
}

TEST_F(VKLaunchNotificationControllerTest, AStoredValueOutsideTheRangeChangesNothing) {
  // The controller knows 0 to 2. With 7 it neither registers nor overwrites the value, and only
  // the log tells what was found.
  setStored(7);
  controller_.setNotificationsEnabled(true);
  EXPECT_TRUE(launch::testing::history().empty());
  EXPECT_EQ(stored(), 7);
  EXPECT_TRUE(log_.contains("VKLaunchNotificationController: prefs value: 7"));
}

}  // namespace
