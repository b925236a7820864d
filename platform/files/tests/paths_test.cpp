/*
 * Checks where the platform directories come from: a setting wins over an environment variable,
 * which wins over the default. Settings and variables both belong to the whole process, so the
 * fixture clears the ones these tests touch before and after each test. Command-line options and
 * TempDir change the same settings, which is why their effect is read back through the directory
 * getters.
 */
#include "platform/files/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/testing/temp_dir.h"

namespace platform::paths {
namespace {

using ::testing::ElementsAre;

// Leaves no setting or variable behind for the next test.
class PathsTest : public ::testing::Test {
 protected:
  // Clearing up front as well keeps variables from the shell that started the tests from changing
  // the expected defaults.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    setStateDirectory("");
    setPreferencesDirectory("");
    setRunDirectory("");
    ::unsetenv(kStateDirectoryVariable);
    ::unsetenv(kPreferencesDirectoryVariable);
    ::unsetenv(kRunDirectoryVariable);
  }
};

TEST_F(PathsTest, DefaultsThenEnvironmentThenSetting) {
  EXPECT_EQ(stateDirectory(), "/var/mobile/Library/DeviceRegistry.state");
  EXPECT_EQ(preferencesDirectory(), "/var/mobile/Library/Preferences");
  EXPECT_EQ(runDirectory(), "/var/run/veskregistry");
  EXPECT_FALSE(anyDirectoryExplicitlySet());

  ::setenv("VESK_RUN_DIR", "/env/run", 1);
  EXPECT_TRUE(anyDirectoryExplicitlySet());
  ::setenv("VESK_STATE_DIR", "/env/state", 1);
  ::setenv("VESK_PREFS_DIR", "", 1);  // empty counts as unset
  EXPECT_EQ(stateDirectory(), "/env/state");
  EXPECT_EQ(preferencesDirectory(), "/var/mobile/Library/Preferences");
  EXPECT_EQ(runDirectory(), "/env/run");

  // Each setter returns what it replaced, so the next three calls form a chain: "", then
  // "/set/state", then "/set/again".
  EXPECT_EQ(setStateDirectory("/set/state"), "");
  EXPECT_EQ(stateDirectory(), "/set/state");
  EXPECT_EQ(setStateDirectory("/set/again"), "/set/state");
  EXPECT_EQ(setStateDirectory(""), "/set/again");
  // Dropping the setting uncovers the environment variable again, not the default.
  EXPECT_EQ(stateDirectory(), "/env/state");
  ::unsetenv("VESK_STATE_DIR");
  ::unsetenv("VESK_RUN_DIR");
  // VESK_PREFS_DIR is still defined here, but as an empty string, so it does not count as set.
  EXPECT_FALSE(anyDirectoryExplicitlySet());
  setPreferencesDirectory("/set/prefs");
  EXPECT_TRUE(anyDirectoryExplicitlySet());
}

TEST_F(PathsTest, CommandLineOptions) {
  // Mixes both spellings of an option with other arguments, to show that an option takes its
  // directory out of the remaining list with it.
  const char* argv[] = {"prog", "--state-dir", "/s", "-v", "--prefs-dir=/p", "--run-dir", "/r", "x"};
  ErrorRef error;
  auto rest = applyCommandLineOptions(8, argv, &error);
  ASSERT_TRUE(rest) << error->description();
  EXPECT_THAT(*rest, ElementsAre("-v", "x"));
  EXPECT_EQ(stateDirectory(), "/s");
  EXPECT_EQ(preferencesDirectory(), "/p");
  EXPECT_EQ(runDirectory(), "/r");
}

TEST_F(PathsTest, CommandLineOptionWithoutDirectoryAppliesNothing) {
  // The directory is absent at the end of the list, empty after the equals sign, or followed by
  // another option, which is not taken for a directory. A valid --run-dir comes first each time,
  // so applying options as they are read would be noticed.
  const std::vector<std::vector<const char*>> cases = {
      {"prog", "--run-dir", "/r", "--state-dir"},
      {"prog", "--run-dir", "/r", "--state-dir="},
      {"prog", "--run-dir", "/r", "--state-dir", "--prefs-dir", "/p"},
  };
  for (const auto& argv : cases) {
    ErrorRef error;
    // These arrays have no null pointer at the end, so the parser has to stop by the count.
    EXPECT_FALSE(applyCommandLineOptions(static_cast<int>(argv.size()), argv.data(), &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(GeneralError::kDomain, GeneralError::kInvalidArgument));
    EXPECT_EQ(runDirectory(), "/var/run/veskregistry");
  }
}

TEST_F(PathsTest, TempDirRedirectsAndRestores) {
  // Sets one directory and leaves the others alone: afterwards the state directory must return to
  // this value, while the run directory falls back to its default.
  setStateDirectory("/before");
  std::string temp;
  {
    testing::TempDir dir;
    temp = dir.path();
    dir.usePlatformDirectories();
    EXPECT_EQ(stateDirectory(), dir.file("state"));
    EXPECT_EQ(preferencesDirectory(), dir.file("prefs"));
    EXPECT_EQ(runDirectory(), dir.file("run"));
    EXPECT_TRUE(files::isDirectory(stateDirectory()));
    EXPECT_TRUE(files::isDirectory(preferencesDirectory()));
    EXPECT_TRUE(files::isDirectory(runDirectory()));
  }
  EXPECT_EQ(stateDirectory(), "/before");
  EXPECT_EQ(runDirectory(), "/var/run/veskregistry");
  EXPECT_FALSE(files::fileExists(temp));
}

}  // namespace
}  // namespace platform::paths
