/*
 * Tests the boot time and flags through the free functions, first against the default Linux
 * backend with temporary directories and environment variables, then against a simulated device.
 * The detail helpers are also called directly, to check the clock arithmetic without depending on
 * when a test runs.
 */
#include "platform/system/system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/system/sim/simulated_system.h"
#include "platform/testing/temp_dir.h"

namespace platform::system {
namespace {

TEST(SystemFacts, LinuxBootTimeIsStableWithinOneBoot) {
  platform::testing::TempDir temp;
  // Must come before the first query, since the backend looks up the run directory on each call
  // and writes its record there.
  temp.usePlatformDirectories();
  const std::filesystem::path dir = temp.runDirectory();
  auto first = kernelBootTime();
  auto second = kernelBootTime();
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(first->seconds, 0);
  EXPECT_EQ(first, second);
  // What the next process of this boot will find.
  EXPECT_TRUE(std::filesystem::exists(dir / "boottime"));
}

// The run directory is a setting and may be chosen after the first read; the processes
// that share the new one must still find this process's answer there.
TEST(SystemFacts, ARunDirectoryChosenLaterAlsoGetsTheRecord) {
  platform::testing::TempDir early;
  early.usePlatformDirectories();
  auto first = kernelBootTime();
  ASSERT_TRUE(first.has_value());

  platform::testing::TempDir later;
  later.usePlatformDirectories();
  // The backend sees that the directory differs from the one it recorded in, writes its cached
  // value there and returns that same value.
  EXPECT_EQ(kernelBootTime(), first);
  std::ifstream in(std::filesystem::path(later.runDirectory()) / "boottime");
  std::string bootID;
  long long seconds = 0;
  // Reads the first two fields of the record, the boot identifier and the seconds; the
  // microseconds after them are left unread.
  ASSERT_TRUE(in >> bootID >> seconds);
  EXPECT_EQ(seconds, first->seconds);
}

// The clocks stand in for /proc/stat only if they give its very value.
TEST(SystemFacts, BootTimeFromTheClocksIsTheKernelsBtime) {
  const auto fromClocks = detail::bootTimeSecondsFromClocks();
  const auto fromProcStat = detail::bootTimeSecondsFromProcStat();
  ASSERT_TRUE(fromClocks.has_value());
  ASSERT_TRUE(fromProcStat.has_value());
  EXPECT_EQ(*fromClocks, *fromProcStat);
}

TEST(SystemFacts, BootTimeIsOnlyTakenWhereTheSpanStaysInOneSecond) {
  struct Case { int64_t lowest; int64_t highest; std::optional<int64_t> expected; };
  // Both ends are divided by 1'000'000'000 and must give the same quotient. The fourth span is
  // only 2000 ns long, yet its ends give 1'700'000'000 and 1'700'000'001, so it has no answer. The
  // last is refused because its lower end is not above zero.
  const Case cases[] = {
      {1'700'000'000'100'000'000, 1'700'000'000'100'000'100, 1'700'000'000},
      {1'700'000'000'000'000'000, 1'700'000'000'999'999'999, 1'700'000'000},  // both ends of one second
      {1'700'000'000'999'999'999, 1'700'000'001'000'000'000, std::nullopt},    // straddles the boundary
      {1'700'000'000'999'999'000, 1'700'000'001'000'001'000, std::nullopt},
      {1'700'000'000'500'000'000, 1'700'000'000'400'000'000, std::nullopt},    // empty
      {0, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lowest) + ".." + std::to_string(c.highest));
    EXPECT_EQ(detail::wholeSecondsWithin(c.lowest, c.highest), c.expected);
  }
}

TEST(SystemFacts, EnvironmentSettingsDecideTheFlags) {
  struct Case { const char* value; bool expected; };
  // The words match in any letter case, which "YES" shows; an empty value counts as off, just like
  // an unset variable.
  for (const Case& c : {Case{"1", true}, Case{"YES", true}, Case{"true", true}, Case{"0", false},
                        Case{"", false}, Case{"no", false}}) {
    // The final 1 lets each case overwrite the value left by the one before.
    setenv(kInternalInstallVariable, c.value, 1);
    EXPECT_EQ(isInternalInstall(), c.expected) << c.value;
  }
  unsetenv(kInternalInstallVariable);
  EXPECT_FALSE(isInternalInstall());
}

TEST(SimulatedSystem, RebootChangesTheBootTimeAndTellsObservers) {
  sim::SimulatedSystem device;
  auto before = kernelBootTime();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before, kernelBootTime());

  int reboots = 0;
  uint64_t token = sim::SimulatedSystem::addRebootObserver([&] { ++reboots; });
  device.reboot();
  sim::SimulatedSystem::removeRebootObserver(token);
  // The observer is gone by now, so this second reboot changes the boot time and count but leaves
  // reboots at 1.
  device.reboot();

  EXPECT_EQ(reboots, 1);
  EXPECT_NE(before, kernelBootTime());
  // The count starts at 1 for the initial boot, and two reboots make it 3.
  EXPECT_EQ(device.bootCount(), 3);

  device.setBootTimeReadable(false);
  EXPECT_FALSE(kernelBootTime().has_value());
}

TEST(SimulatedSystem, ReplacesTheDefaultOnlyWhileItLives) {
  setenv(kAutomatedVariable, "1", 1);
  {
    sim::SimulatedSystem device;
    // The variable says on while the simulation starts with its flag off, so a false answer proves
    // that the environment isn't consulted.
    EXPECT_FALSE(isAutomated());
    device.setAutomated(true);
    device.setDemoModeEnabled(true);
    EXPECT_TRUE(isAutomated());
    EXPECT_TRUE(isDemoModeEnabled());
  }
  // The default backend reads the variable on each call, so it answers true again once the
  // simulation is gone.
  EXPECT_TRUE(isAutomated());
  unsetenv(kAutomatedVariable);
  // Demo mode was switched on only in the simulation's state, which no longer answers; this
  // expects its variable to be unset in the test's environment.
  EXPECT_FALSE(isDemoModeEnabled());
}

}  // namespace
}  // namespace platform::system
