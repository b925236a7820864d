/*
 * Runs the preference objects against a temporary directory and a simulated device, checking when
 * a write can be read back, when it reaches disk and when a volatile domain loses its contents.
 * The tests write through one object and read back through the same one, a second one on the same
 * domain, or a new PreferencesStore over the same files. Most drain the task queues with
 * env_.runUntilIdle() in between, because writing out finishes as queued work. The volatile tests
 * turn on whether the stored "__BOOTTIME" equals the boot time the simulated device reports.
 */
#include <gtest/gtest.h>

#include "daemon/foundation/VKPreferences.h"
#include "platform/prefs/preferences.h"
#include "platform/system/sim/simulated_system.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::Value;

constexpr const char* kVolatileDomain = "com.orvix.VeskRegistry.VKRootCommander.volatile";

class PreferencesTest : public ::testing::Test {
 protected:
  // The redirect has to come before a test makes its first preference object, so that reads and
  // writes land in temp_.
  void SetUp() override {
    temp_.usePlatformDirectories();
    dir_ = temp_.preferencesDirectory();
  }

  // What the file holds, as a fresh process would read it.
  std::optional<Value> onDisk(const std::string& domain, const std::string& key) {
    return platform::PreferencesStore(dir_).copyValue(domain, key);
  }

  // Members are destroyed in reverse order, so the task environment, declared first, outlives the
  // directory and the device.
  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir temp_;
  platform::system::sim::SimulatedSystem device_;
  std::string dir_;
};

TEST_F(PreferencesTest, WriteIsReadBackBeforeSynchronizeAndOnDiskAfter) {
  auto prefs = VKPreferences::initWithDomain("com.orvix.veskregistry");
  prefs->setObject_forKeyedSubscript(Value("ABC"), "testDeviceUDID");
  EXPECT_EQ(prefs->objectForKeyedSubscript("testDeviceUDID"), Value("ABC"));
  // Draining first shows that the value is missing on disk for lack of a synchronize call, not
  // because work is still waiting.
  env_.runUntilIdle();
  EXPECT_FALSE(onDisk("com.orvix.veskregistry", "testDeviceUDID").has_value());

  prefs->synchronize();
  env_.runUntilIdle();
  EXPECT_EQ(onDisk("com.orvix.veskregistry", "testDeviceUDID"), Value("ABC"));

  // Writing nullptr removes the key: the next read gives an empty optional.
  prefs->setObject_forKeyedSubscript(nullptr, "testDeviceUDID");
  EXPECT_FALSE(prefs->objectForKeyedSubscript("testDeviceUDID").has_value());
}

TEST_F(PreferencesTest, SetDomainAppliesToEveryLaterAccess) {
  auto prefs = VKPreferences::create();
  // An object from create() has no domain, and a read through it gives nothing instead of failing.
  EXPECT_FALSE(prefs->domain().has_value());
  EXPECT_FALSE(prefs->objectForKeyedSubscript("k").has_value());
  prefs->setDomain("a");
  prefs->setObject_forKeyedSubscript(Value(1), "k");
  // The domain is looked up at each access. The 1 was written under "a", so after the switch this
  // object finds nothing, while a new object on "a" still reads 1 without a synchronize.
  prefs->setDomain("b");
  EXPECT_FALSE(prefs->objectForKeyedSubscript("k").has_value());
  EXPECT_EQ(prefs->domain(), std::optional<std::string>("b"));
  EXPECT_EQ(VKPreferences::initWithDomain("a")->objectForKeyedSubscript("k"), Value(1));
}

TEST_F(PreferencesTest, VolatileDomainKeepsItsValuesWithinOneBoot) {
  auto first = VKVolatilePreferences::initWithDomain(kVolatileDomain);
  first->setObject_forKeyedSubscript(Value(true), "daemonsEnabled");
  first->synchronize();
  env_.runUntilIdle();

  auto again = VKVolatilePreferences::initWithDomain(kVolatileDomain);
  EXPECT_EQ(again->objectForKeyedSubscript("daemonsEnabled"), Value(true));
  // The stored time is seconds as a double, so 100 seconds and 250000 microseconds would be held
  // as 100.25.
  auto bootTime = device_.bootTime();
  EXPECT_EQ(again->objectForKeyedSubscript("__BOOTTIME"),
            Value(bootTime.seconds + bootTime.microseconds / 1e6));
}

TEST_F(PreferencesTest, AfterARebootTheVolatileDomainHoldsOnlyTheNewBootTime) {
  auto before = VKVolatilePreferences::initWithDomain(kVolatileDomain);
  before->setObject_forKeyedSubscript(Value(true), "daemonsEnabled");
  before->setObject_forKeyedSubscript(Value(uint64_t{4}), "cleanupIndex");
  before->synchronize();
  env_.runUntilIdle();
  const double oldBootTime = VKVolatilePreferences::currentBootTime();

  device_.reboot();
  // Making the object runs the boot check: the stored time differs from the new one, so both old
  // keys are dropped.
  auto after = VKVolatilePreferences::initWithDomain(kVolatileDomain);
  EXPECT_FALSE(after->objectForKeyedSubscript("daemonsEnabled").has_value());
  EXPECT_FALSE(after->objectForKeyedSubscript("cleanupIndex").has_value());
  const double newBootTime = VKVolatilePreferences::currentBootTime();
  EXPECT_NE(newBootTime, oldBootTime);
  EXPECT_EQ(after->objectForKeyedSubscript("__BOOTTIME"), Value(newBootTime));

  env_.runUntilIdle();  // the check flushes the emptied domain at once
  EXPECT_EQ(platform::PreferencesStore(dir_).copyKeyList(kVolatileDomain),
            std::vector<std::string>{"__BOOTTIME"});
}

TEST_F(PreferencesTest, UnreadableBootTimeIsStoredAsZeroAndThenKept) {
  device_.setBootTimeReadable(false);
  auto first = VKVolatilePreferences::initWithDomain(kVolatileDomain);
  // The second object made below compares 0.0 with this stored 0.0, finds them equal and keeps
  // notificationsEnabled.
  EXPECT_EQ(first->objectForKeyedSubscript("__BOOTTIME"), Value(0.0));
  first->setObject_forKeyedSubscript(Value(1), "notificationsEnabled");
  env_.runUntilIdle();  // two objects are not serialised with each other
  auto again = VKVolatilePreferences::initWithDomain(kVolatileDomain);
  EXPECT_EQ(again->objectForKeyedSubscript("notificationsEnabled"), Value(1));

  // A plain sum for {0, 5} would be 0.000005, but exactly 0.0 is expected, so a zero seconds part
  // discards the microseconds.
  device_.setBootTimeReadable(true);
  device_.setBootTime({0, 5});  // seconds part 0 reads as 0 too
  EXPECT_EQ(VKVolatilePreferences::currentBootTime(), 0.0);
}

TEST_F(PreferencesTest, StoredBootTimeOfAnotherTypeIsNotTrusted) {
  auto plain = VKPreferences::initWithDomain(kVolatileDomain);
  // The plain class stores the time as text without a boot check. The text spells the current
  // time, yet a string does not count as a match, so the domain is cleared and a number replaces
  // it.
  plain->setObject_forKeyedSubscript(Value(std::to_string(VKVolatilePreferences::currentBootTime())),
                                     "__BOOTTIME");
  plain->setObject_forKeyedSubscript(Value(1), "daemonsEnabled");
  env_.runUntilIdle();
  auto prefs = VKVolatilePreferences::initWithDomain(kVolatileDomain);
  EXPECT_FALSE(prefs->objectForKeyedSubscript("daemonsEnabled").has_value());
  EXPECT_EQ(prefs->objectForKeyedSubscript("__BOOTTIME"),
            Value(VKVolatilePreferences::currentBootTime()));
}

}  // namespace
