#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/prefs/preferences.h"
#include "platform/testing/killed_writer.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

// A writer of a preferences domain is killed again and again in the middle of its writes;
// each time the domain must read whole, and nothing the dead writer was writing may stay
// behind once the store is opened again.

namespace platform {
namespace {

constexpr const char* kDomain = "com.orvix.test.crash";
constexpr size_t kValueSize = 1 << 20;  // a large value makes each write long enough to be cut

int64_t storedCounter(PreferencesStore& store, const char* key) {
  auto value = store.copyValue(kDomain, key);
  return value ? value->asInt64().value_or(-1) : 0;
}

size_t temporariesIn(const std::string& directory) {
  size_t count = 0;
  for (const auto& name : files::listDirectory(directory).value_or(std::vector<std::string>{})) {
    if (name.front() == '.' && name.find(".tmp-") != std::string::npos) ++count;
  }
  return count;
}

// The writer: writes forever, telling the parent after each completed synchronize.
TEST(PreferencesCrashWriter, WritesUntilKilled) {
  if (!testing::isKilledWriter()) GTEST_SKIP() << "runs only as the crash test's writer";
  PreferencesStore store(paths::preferencesDirectory());
  int64_t counter = storedCounter(store, "counterA");
  const std::string filler(kValueSize, 'x');
  for (;;) {
    ++counter;
    store.setValue(kDomain, "counterA", Value(counter));
    store.setValue(kDomain, "filler", Value(filler + std::to_string(counter)));
    store.setValue(kDomain, "counterB", Value(counter));
    if (store.synchronize(kDomain)) std::_Exit(4);
    testing::reportWriteCompleted();
  }
}

TEST(PreferencesCrash, AKilledWriterLeavesAWholeDomainAndNoTemporaryAfterTheNextOpen) {
  testing::TempDir temp;
  const std::string directory = temp.file("prefs");
  ASSERT_TRUE(files::createDirectories(directory, 0700));
  int64_t lastSeen = 0;
  size_t leftByKills = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const int wanted = 1 + round % 3;
    const auto outcome = testing::runAndKillWriter("PreferencesCrashWriter.WritesUntilKilled",
                                                   {std::string(paths::kPreferencesDirectoryVariable) + "=" + directory},
                                                   wanted, (round * 7919L) % 30000);
    ASSERT_EQ(outcome.completedWrites, wanted) << "the writer stopped on its own";
    ASSERT_TRUE(outcome.killed);
    leftByKills += temporariesIn(directory);

    testing::LogCapture logs;
    PreferencesStore store(directory);
    const int64_t a = storedCounter(store, "counterA");
    EXPECT_EQ(a, storedCounter(store, "counterB"));
    EXPECT_GE(a, lastSeen + wanted - 1) << "a completed write was lost";
    EXPECT_EQ(temporariesIn(directory), 0u);
    EXPECT_FALSE(logs.contains("damaged")) << "the domain was damaged";
    lastSeen = a;
  }
  // Without the removal at open, these would all have stayed (each a whole copy of the domain).
  RecordProperty("temporariesLeftByKills", static_cast<int>(leftByKills));
  std::printf("temporaries left by %d kills: %zu, after the next open: 0\n", kRounds, leftByKills);
}

}  // namespace
}  // namespace platform
