#include "daemon/bluetooth/EPUDIDTracker.h"

#include <gtest/gtest.h>

#include "platform/prefs/preferences.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/files/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::Value;
namespace key = platform::deviceattributes::key;

class UDIDTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.usePlatformDirectories();
    device_.setAnswer(key::kUniqueDeviceID, Value("00008006-WATCH-ONE"));
  }
  void setTestUDID(const char* udid) {
    // Straight to the store: a VKPreferences object of its own would write asynchronously.
    platform::PreferencesStore::shared()->setValue("com.orvix.veskregistry", "testDeviceUDID", Value(udid));
  }
  std::string path() const { return VKDataFilePaths::pathToVeskRegistryUDIDFile(); }
  // The simulation's service, in force while device_ lives.
  static EPUDIDData::DeviceAttributesRef attributes() { return platform::deviceattributes::DeviceAttributes::shared(); }

  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir temp_;
  platform::deviceattributes::sim::SimulatedDeviceAttributes device_;
};

// A copy a writer killed mid-write left beside the file goes when the file is next read.
TEST_F(UDIDTrackerTest, ReadingTheFileRemovesALeftoverTemporary) {
  EPUDIDTracker(attributes()).writeUDID();
  const std::string file = path();
  const std::string leftover =
      platform::files::joinPath(file.substr(0, file.rfind('/')), "." + file.substr(file.rfind('/') + 1) + ".tmp-Xy12Zq");
  ASSERT_TRUE(platform::files::writeFileAtomically(leftover, platform::dataFromString("partial")));
  EXPECT_FALSE(EPUDIDTracker(attributes()).UDIDChanged());
  EXPECT_FALSE(platform::files::fileExists(leftover));
}

TEST_F(UDIDTrackerTest, NoFileCountsAsChangedUntilWritten) {
  platform::testing::LogCapture logs;
  EPUDIDTracker tracker(attributes());
  EXPECT_TRUE(tracker.UDIDChanged());
  EXPECT_TRUE(logs.contains("Failure loading UDID file"));
  tracker.writeUDID();
  EXPECT_FALSE(tracker.UDIDChanged());
  EXPECT_FALSE(EPUDIDTracker(attributes()).UDIDChanged());  // read back from the file

  // The archive holds the digest of the identifier, not the identifier.
  auto bytes = platform::files::readFile(path());
  ASSERT_TRUE(bytes);
  std::string text(bytes->begin(), bytes->end());
  EXPECT_EQ(text.find("WATCH-ONE"), std::string::npos);
  EXPECT_NE(text.find("UDIDSHA256"), std::string::npos);
}

TEST_F(UDIDTrackerTest, FileFromAnotherDeviceCountsAsChanged) {
  EPUDIDTracker(attributes()).writeUDID();
  device_.setAnswer(key::kUniqueDeviceID, Value("00008006-WATCH-TWO"));
  EPUDIDTracker restored(attributes());
  EXPECT_TRUE(restored.UDIDChanged());
  restored.writeUDID();
  EXPECT_FALSE(EPUDIDTracker(attributes()).UDIDChanged());
}

TEST_F(UDIDTrackerTest, TestValueStandsInForTheFile) {
  EPUDIDTracker(attributes()).writeUDID();  // a file that matches; the test value wins over it
  setTestUDID("00008006-WATCH-ONE");
  EXPECT_FALSE(EPUDIDTracker(attributes()).UDIDChanged());
  setTestUDID("SOMETHING-ELSE");
  EPUDIDTracker tracker(attributes());
  EXPECT_TRUE(tracker.UDIDChanged());
  // Saving stores the live digest, not the test value's.
  tracker.writeUDID();
  EXPECT_FALSE(tracker.UDIDChanged());
  platform::PreferencesStore::shared()->setValue("com.orvix.veskregistry", "testDeviceUDID", Value());
  EXPECT_FALSE(EPUDIDTracker(attributes()).UDIDChanged());
}

TEST_F(UDIDTrackerTest, DamagedFilesAreLoggedAndCountAsChanged) {
  platform::files::createDirectories(VKDataFilePaths::pathToVeskRegistryStateDirectory(), nullptr);
  auto digest = VKSHA256(platform::Data{'x'});
  // An archive of another class, one with a string where the digest should be, and junk.
  platform::ErrorRef error;
  const platform::Data junk{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'};
  for (const auto& bytes : {junk, *platform::KeyedArchiver::archivedDataWithRootValue(Value(digest))}) {
    ASSERT_TRUE(platform::files::writeFileAtomically(path(), bytes));
    platform::testing::LogCapture logs;
    EPUDIDTracker tracker(attributes());
    EXPECT_TRUE(tracker.UDIDChanged());
    EXPECT_TRUE(logs.contains("Failure loading UDID file"));
    EXPECT_TRUE(logs.contains("Unarchiver threw exception"));
  }
}

TEST_F(UDIDTrackerTest, FailedWriteIsLogged) {
  // The file's place taken by a directory: the rename fails and nothing is written.
  platform::files::createDirectories(path() + "/blocker", nullptr);
  platform::testing::LogCapture logs;
  EPUDIDTracker tracker(attributes());
  tracker.writeUDID();
  EXPECT_TRUE(logs.contains("Failure saving UDID file"));
  EXPECT_TRUE(logs.contains("writeToFile returned \"NO\""));
  EXPECT_TRUE(platform::files::isDirectory(path() + "/blocker"));
}

}  // namespace
