/*
 * Checks the daemon's start-up steps: the optional boot sleep, the restart line and the build
 * configuration lines. The fixture points the platform directories at a temporary directory, so a
 * test can write its own tests file, and it captures the log so that line order and content can be
 * compared. The sleep is handed in as a callback, which lets the tests record the requested
 * seconds without waiting.
 */
#include "daemon/core/VKDaemonProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace {

class ProcessEntryTest : public ::testing::Test {
 protected:
  void SetUp() override { temp_.usePlatformDirectories(); }

  // Wraps body in a plist element, so a body of plain text gives a file that exists but holds no
  // usable value. Each call replaces the file from the call before.
  void writeTestsFile(const std::string& body) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
    ASSERT_TRUE(platform::files::writeFileAtomically(VKTestsFilePath(), platform::Data(xml.begin(), xml.end())));
  }

  platform::testing::TempDir temp_;
  platform::testing::LogCapture logs_;
};

// A fraction is cut, not rounded: 2.7 gives 2. Zero, negatives, strings, booleans and a top-level
// array all give no value.
TEST_F(ProcessEntryTest, BootSleepDurationIsReadOnlyFromAPositiveNumber) {
  struct Case {
    const char* body;
    std::optional<uint32_t> expected;
  } cases[] = {
      {"<dict><key>BootSleepDuration</key><integer>5</integer></dict>", 5},
      {"<dict><key>BootSleepDuration</key><real>2.7</real></dict>", 2},
      {"<dict><key>BootSleepDuration</key><string>5</string></dict>", std::nullopt},
      {"<dict><key>BootSleepDuration</key><integer>0</integer></dict>", std::nullopt},
      {"<dict><key>BootSleepDuration</key><integer>-3</integer></dict>", std::nullopt},
      {"<dict><key>BootSleepDuration</key><true/></dict>", std::nullopt},
      {"<dict><key>Other</key><integer>5</integer></dict>", std::nullopt},
      {"<array><integer>5</integer></array>", std::nullopt},
      {"not a plist", std::nullopt},
  };
  for (const auto& c : cases) {
    writeTestsFile(c.body);
    EXPECT_EQ(VKBootSleepDurationFromTestsFile(VKTestsFilePath()), c.expected) << c.body;
  }
  // With the file gone, the answer is again no value, not an error.
  platform::files::removeFile(VKTestsFilePath());
  EXPECT_EQ(VKBootSleepDurationFromTestsFile(VKTestsFilePath()), std::nullopt);
}

TEST_F(ProcessEntryTest, InternalInstallSleepsBetweenItsTwoLinesBeforeTheRestartLine) {
  writeTestsFile("<dict><key>BootSleepDuration</key><integer>5</integer></dict>");
  std::vector<uint32_t> slept;
  // These checks run at the moment of sleeping, which proves the first line is logged before the
  // sleep and the second one after it.
  auto sleeper = [&](uint32_t seconds) {
    EXPECT_TRUE(logs_.contains("VeskRegistry Daemon: Sleeping for 5 seconds because of BootSleepDuration test"));
    EXPECT_FALSE(logs_.contains("Time to wake up"));
    slept.push_back(seconds);
  };

  // The file asks for 5 seconds here too, so it is the false argument alone that suppresses both
  // the sleep and its log lines.
  VKRunBootSleepIfRequested(false, VKTestsFilePath(), sleeper);
  EXPECT_TRUE(slept.empty());
  EXPECT_FALSE(logs_.contains("BootSleepDuration"));

  VKRunBootSleepIfRequested(true, VKTestsFilePath(), sleeper);
  VKLogRestartLine(true);
  EXPECT_EQ(slept, std::vector<uint32_t>{5});
  const auto lines = logs_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("VeskRegistry Daemon: Time to wake up and start initializing"), std::string::npos);
  EXPECT_NE(lines[2].find("veskregistryd restarted."), std::string::npos);
}

TEST_F(ProcessEntryTest, RestartLineNamesTheInstallAndBuildConfigurationOnlyOnInternalInstalls) {
  VKLogRestartLine(false);
  logBuildConfiguration(false);
  EXPECT_EQ(logs_.lines().size(), 1u);
  EXPECT_TRUE(logs_.contains(
      "veskregistryd restarted. \"VeskRegistry-536.4\" \"41\" internalInstall=NO (Full-Featured Daemon)"));
  logs_.clear();

  VKLogRestartLine(true);
  logBuildConfiguration(true);
  const auto lines = logs_.lines();
  // One restart line plus 14 configuration lines, so configuration entries start at index 1.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_NE(lines[0].find("internalInstall=YES (Full-Featured Daemon)"), std::string::npos);
  EXPECT_NE(lines[1].find("Build Configuration: VESKREGISTRY_XXXXXXXXX 0"), std::string::npos);
  EXPECT_NE(lines[3].find("Build Configuration: VESKREGISTRY_WATCH 1"), std::string::npos);
  EXPECT_NE(lines[10].find("Build Configuration: VKREGISTRYSERVER_DEBUG 1"), std::string::npos);
  EXPECT_NE(lines[14].find("Build Configuration: VK_YYYYYYYYYY 0"), std::string::npos);
}

}  // namespace
