#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/keychain/keychain.h"
#include "platform/testing/killed_writer.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

// A keychain writer is killed again and again in the middle of its writes. Each
// temporary it leaves is a whole copy of the store, secrets and items deleted since
// included: the next open must remove them, and the store must still read.

namespace platform::keychain {
namespace {

Attributes itemNamed(const std::string& account) {
  Attributes a;
  a.label = "crash.test";
  a.accessGroup = "crash";
  a.account = account;
  return a;
}

Query queryNamed(const std::string& account) {
  Query q;
  q.accessGroup = "crash";
  q.account = account;
  return q;
}

size_t temporariesBeside(const std::string& path) {
  const std::string prefix = "." + path.substr(path.rfind('/') + 1) + ".tmp-";
  size_t count = 0;
  for (const auto& name : files::listDirectory(path.substr(0, path.rfind('/'))).value_or(std::vector<std::string>{})) {
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// The writer: deletes and adds again one of two items in turn, telling the parent after each pair.
TEST(KeychainCrashWriter, WritesUntilKilled) {
  if (!testing::isKilledWriter()) GTEST_SKIP() << "runs only as the crash test's writer";
  FileKeychain keychain(Keychain::defaultStorePath());
  const Data secret(256 * 1024, 0x5a);  // makes each write long enough to be cut
  for (int64_t counter = 1;; ++counter) {
    const std::string name = counter % 2 ? "odd" : "even";
    keychain.deleteMatching(queryNamed(name));
    if (keychain.add(itemNamed(name), secret) != kStatusOK) std::_Exit(4);
    testing::reportWriteCompleted();
  }
}

TEST(KeychainCrash, AKilledWriterLeavesAReadableStoreAndNoCopyAfterTheNextOpen) {
  testing::TempDir temp;
  const std::string stateDirectory = temp.file("state");
  const std::string path = files::joinPath(files::joinPath(stateDirectory, "Keychain"), "keychain.db");
  size_t leftByKills = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const int wanted = 1 + round % 3;
    const auto outcome = testing::runAndKillWriter("KeychainCrashWriter.WritesUntilKilled",
                                                   {std::string(paths::kStateDirectoryVariable) + "=" + stateDirectory},
                                                   wanted, (round * 7919L) % 20000);
    ASSERT_EQ(outcome.completedWrites, wanted) << "the writer stopped on its own";
    ASSERT_TRUE(outcome.killed);
    leftByKills += temporariesBeside(path);

    testing::LogCapture logs;
    FileKeychain keychain(path);
    Data value;
    EXPECT_EQ(keychain.copyMatching(queryNamed("none"), &value), kStatusItemNotFound);
    EXPECT_EQ(temporariesBeside(path), 0u);
    EXPECT_FALSE(logs.contains("treated as absent")) << "the store did not read";
  }
  RecordProperty("temporariesLeftByKills", static_cast<int>(leftByKills));
  std::printf("temporaries left by %d kills: %zu, after the next open: 0\n", kRounds, leftByKills);
}

}  // namespace
}  // namespace platform::keychain
