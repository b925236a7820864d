/*
 * Exercises the two files the migration keeps on disk: the archived routing slip and the Class A
 * marker. The slip tests save a slip, read it back, damage its text and block its path, and expect
 * a null or false result plus a log line instead of a crash. The marker test follows one file from
 * absent to created to left untouched. The tests work in a temporary directory that SetUp makes
 * the platform's own, so paths from VKDataFilePaths have to be asked for after that.
 */
#include "daemon/migration/VKDataFileHistoryHelpersMigration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon/migration/EPRoutingSlip.h"
#include "daemon/migration/tests/saga_test_support.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "platform/files/files.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

using namespace sagatest;

namespace {

class MigrationFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.usePlatformDirectories();
    EPTransactionClassTable::shared().registerClass(ScriptedStep::kClass);
  }
  std::string slipPath() const { return VKDataFilePaths::pathToVeskRegistryMigrationRoutingSlip(); }
  // Plants raw text where the slip is expected, bypassing the archiver. A failed ASSERT here ends
  // only this helper, not the test that called it.
  void writeSlipFile(const std::string& text) {
    ASSERT_TRUE(platform::files::createDirectories(dir.stateDirectory()));
    ASSERT_TRUE(platform::files::writeFileAtomically(slipPath(), platform::Data(text.begin(), text.end())));
  }

  platform::testing::TempDir dir;
  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
};

TEST_F(MigrationFilesTest, ASlipComesBackWithItsEntriesAndPosition) {
  auto list = entries(3);
  list[1]->operands()["vkDeviceIdentifier"] = EPSagaOperandUUID::initWithUUID(platform::UUID::random());
  list[1]->operands()["transactionCompleted"] = EPSagaOperandNumber::initWithNumber(platform::Value(true));
  // A dynamic operand stores a reference, not a value: it names entry e1, which is list[1], and
  // the operand to look up there.
  list[2]->operands()["tanDrelID"] = EPSagaOperandDynamic::initWithEntryName_operandName("e1", "vkDeviceIdentifier");
  list[1]->addError(platform::Error::withDescription("test.domain", 5, "boom"));
  auto slip = EPRoutingSlip::initWithRoutingSlipEntries(list);
  slip->setState(EPRoutingSlipStateInProcess);
  slip->setTransactionIndex(1);
  slip->setDidFail(true);

  ASSERT_TRUE(VKDataFileHistoryHelpersMigration::archiveMigrationRoutingSlip(slip));
  struct stat info {};
  ASSERT_EQ(::stat(slipPath().c_str(), &info), 0);
  // Only the owner may read or write the saved slip.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto restored = VKDataFileHistoryHelpersMigration::unarchiveMigrationRoutingSlip();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state(), EPRoutingSlipStateInProcess);
  EXPECT_EQ(restored->transactionIndex(), 1);
  EXPECT_TRUE(restored->didFail());
  ASSERT_EQ(restored->entries().size(), 3u);
  EXPECT_EQ(restored->entries()[1]->errors()[0]->code(), 5);
  // The reference has to resolve against the restored entries, giving the UUID that was put in
  // list[1] before saving.
  EXPECT_EQ(restored->entries()[2]->objectForKeyedSubscript("tanDrelID").uuid(),
            list[1]->objectForKeyedSubscript("vkDeviceIdentifier").uuid());
  // These belong to the running process and do not come back from the archive, so whoever resumes
  // a restored slip has to set them again.
  EXPECT_EQ(restored->delegate(), nullptr);
  EXPECT_EQ(restored->queue(), nullptr);
  EXPECT_EQ(restored->progress(), nullptr);
  EXPECT_EQ(restored->serviceRegistry(), nullptr);
  EXPECT_FALSE(restored->isTransactionRunning());

  EXPECT_TRUE(VKDataFileHistoryHelpersMigration::removeMigrationRoutingSlip());
  EXPECT_FALSE(platform::files::fileExists(slipPath()));
}

TEST_F(MigrationFilesTest, MissingDamagedOrUnwalkableFilesReadAsNone) {
  EXPECT_EQ(VKDataFileHistoryHelpersMigration::unarchiveMigrationRoutingSlip(), nullptr);
  EXPECT_TRUE(logs.contains("Failure loading migration routing slip file " + slipPath() +
                            ": Unarchiver returned nil."));
  // Removing a file that does not exist counts as a failure and is logged as one.
  EXPECT_FALSE(VKDataFileHistoryHelpersMigration::removeMigrationRoutingSlip());
  EXPECT_TRUE(logs.contains("Failure removing migration routing slip file " + slipPath() + ": Error "));

  auto slip = EPRoutingSlip::initWithRoutingSlipEntries(entries(2));
  // The damaged rows below start from a real archive, so each differs from a loadable file in one
  // known way.
  auto good = platform::KeyedArchiver::archivedDataWithRootObject(slip);
  ASSERT_TRUE(good);
  const std::string text(good->begin(), good->end());
  struct Case {
    const char* what;
    std::string contents;
  };
  // Fails the test when the fragment is not found. Otherwise a change in the archive format would
  // leave the text undamaged and the row would test nothing.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  // The slip has two entries, so the valid indexes at rest are near 0; 7 and -1 cannot point at an
  // entry. State 3 is a well-formed number without a matching state, and the last row is a known
  // class that is not a slip.
  const Case cases[] = {
      {"truncated", text.substr(0, text.size() / 2)},
      {"not an archive", "Class A file\n"},
      {"index past the entries", replaced("\"transactionIndex\":{\"t\":\"i32\",\"v\":0}",
                                          "\"transactionIndex\":{\"t\":\"i32\",\"v\":7}")},
      {"negative index", replaced("\"transactionIndex\":{\"t\":\"i32\",\"v\":0}",
                                  "\"transactionIndex\":{\"t\":\"i32\",\"v\":-1}")},
      {"unknown state", replaced("\"state\":{\"t\":\"i64\",\"v\":0}", "\"state\":{\"t\":\"i64\",\"v\":3}")},
      {"another root class", replaced("\"class\":\"EPRoutingSlip\"", "\"class\":\"EPSagaOperandString\"")},
  };
  for (const auto& c : cases) {
    // The loop variable is a reference into the array, so the pointer difference is the row
    // number.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    writeSlipFile(c.contents);
    EXPECT_EQ(VKDataFileHistoryHelpersMigration::unarchiveMigrationRoutingSlip(), nullptr) << c.what;
  }
}

TEST_F(MigrationFilesTest, AFailedWriteIsLoggedAndLeavesTheSlipAlone) {
  // A directory where the file should be makes the rename fail.
  ASSERT_TRUE(platform::files::createDirectories(slipPath()));
  auto slip = EPRoutingSlip::initWithRoutingSlipEntries(entries(1));
  EXPECT_FALSE(VKDataFileHistoryHelpersMigration::archiveMigrationRoutingSlip(slip));
  EXPECT_TRUE(logs.contains("Failure saving migration routing slip file " + slipPath() + ": writeToFile returned \"NO\""));
  // A null slip fails at the archiver, before a file is touched, and so logs a different reason.
  EXPECT_FALSE(VKDataFileHistoryHelpersMigration::archiveMigrationRoutingSlip(nullptr));
  EXPECT_TRUE(logs.contains("Archiver returned \"nil\""));
  EXPECT_EQ(slip->state(), EPRoutingSlipStateNotStarted);
}

TEST_F(MigrationFilesTest, TheClassAMarkerIsWrittenOnce) {
  EXPECT_FALSE(VKDataFileHistoryHelpersMigration::hasClassAFile());
  EXPECT_TRUE(logs.contains("Class A file NOT found!"));
  EXPECT_TRUE(VKDataFileHistoryHelpersMigration::createClassAFile());
  EXPECT_TRUE(logs.contains("createClassAFile: Class A file does not exist"));
  auto contents = platform::files::readFile(VKDataFilePaths::pathToVeskRegistryClassAFile());
  ASSERT_TRUE(contents);
  EXPECT_EQ(std::string(contents->begin(), contents->end()), "Class A file\n");
  // Twelve characters and the newline.
  EXPECT_EQ(contents->size(), 13u);

  // A second call leaves the marker as it is.
  ASSERT_TRUE(platform::files::writeFileAtomically(VKDataFilePaths::pathToVeskRegistryClassAFile(),
                                                   platform::Data{'x'}));
  EXPECT_TRUE(VKDataFileHistoryHelpersMigration::createClassAFile());
  EXPECT_TRUE(logs.contains("createClassAFile: File already exists"));
  // The planted single byte is still there, so the second call did not rewrite the 13-byte text.
  // The marker counts by its presence; its contents are not compared.
  EXPECT_EQ(platform::files::readFile(VKDataFilePaths::pathToVeskRegistryClassAFile())->size(), 1u);
  EXPECT_TRUE(VKDataFileHistoryHelpersMigration::hasClassAFile());
  EXPECT_TRUE(logs.contains("Class A file found!"));
}

}  // namespace
