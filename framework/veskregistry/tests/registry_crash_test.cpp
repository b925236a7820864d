#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "framework/veskregistry/VKRegistryStore.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/testing/killed_writer.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

// A writer process is killed (SIGKILL) again and again while it writes the registry;
// each time the registry must reopen whole: the last completed write or a later one,
// never a damaged or half-applied file. Half the rounds write large changes, so that
// kills land in the folding of the journal into a new snapshot as well as in appends.

namespace {

using platform::UUID;
using platform::Value;

constexpr const char* kFillerVariable = "VESK_REGISTRY_CRASH_FILLER";
const UUID kWatch = *UUID::fromString("0C0C0C0C-1111-4222-8333-444444444444");
const UUID kOther = *UUID::fromString("0D0D0D0D-1111-4222-8333-444444444444");

int64_t counterOf(const VKMutableDeviceCollection& collection, const char* key) {
  auto device = collection.objectForKeyedSubscript(kWatch);
  const Value* v = device ? device->valueForProperty(key) : nullptr;
  return v ? v->asInt64().value_or(-1) : 0;
}

// The child: writes forever. It tells the parent (one byte) as soon as a write is
// queued, so that a kill right after lands inside that write, and waits for the write
// to complete before it queues the next. Skipped unless started by the test below.
TEST(RegistryCrashChild, WritesUntilKilled) {
  if (!platform::testing::isKilledWriter()) GTEST_SKIP() << "runs only as the crash test's writer";
  auto server = VKRegistryServer::create(platform::keybag::KeyBag::shared());
  int64_t counter = counterOf(*server->collection(), "counterA");
  // Makes each write long enough to be cut. Large, the journal is folded into a new
  // snapshot every few commits; small, nearly every commit is an append.
  const char* fillerText = std::getenv(kFillerVariable);
  const std::string filler(fillerText ? std::strtoul(fillerText, nullptr, 10) : 32 * 1024, 'x');
  for (;;) {
    ++counter;
    server->grabRegistryWithWriteBlockAsync([counter, &filler](const auto& collection, const auto& store) {
      auto placeholder = store->storeSecureProperty(Value(counter));
      std::map<UUID, VKDeviceDiffType> diffs;
      diffs.emplace(kWatch, VKDeviceDiffType::update(
                                {{"counterA", VKDevicePropertyDiffType::set(Value(counter))},
                                 {"filler", VKDevicePropertyDiffType::set(Value(filler + std::to_string(counter)))},
                                 {VKDevicePropertySerialNumber, VKDevicePropertyDiffType::set(placeholder->value())},
                                 {"counterB", VKDevicePropertyDiffType::set(Value(counter))}}));
      diffs.emplace(kOther, counter % 2 ? VKDeviceDiffType::update({{VKDevicePropertyName,
                                                                     VKDevicePropertyDiffType::set("odd")}})
                                        : VKDeviceDiffType::remove());
      collection->applyDiff(VKDeviceCollectionDiff(std::move(diffs)));
      return std::nullopt;
    });
    platform::testing::reportWriteCompleted();
    server->grabRegistryWithReadBlock([](const auto&, const auto&) {});  // after the write
  }
}

TEST(RegistryCrash, KillingAWriterAtAnyPointLeavesAWholeRegistry) {
  platform::testing::TaskEnvironment env;
  platform::testing::TempDir temp;
  temp.usePlatformDirectories();
  const std::string stateDirectory = platform::paths::stateDirectory();
  platform::files::createDirectories(stateDirectory, 0700);

  int64_t lastSeen = 0;
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    const int wanted = 1 + round % 6;
    // A varying delay after the last write told spreads the kills over the whole write.
    const auto killed = platform::testing::runAndKillWriter(
        "RegistryCrashChild.WritesUntilKilled",
        {std::string(platform::paths::kStateDirectoryVariable) + "=" + stateDirectory,
         std::string(kFillerVariable) + "=" + (round < kRounds / 2 ? "32768" : "512")},
        wanted, (round * 7919L) % 400);
    ASSERT_EQ(killed.completedWrites, wanted) << "the writer stopped on its own in round " << round;
    ASSERT_TRUE(killed.killed);

    platform::testing::LogCapture logs;
    auto server = VKRegistryServer::create(platform::keybag::KeyBag::shared());
    server->grabRegistryWithReadBlock([&](const auto& collection, const auto& store) {
      const int64_t a = counterOf(*collection, "counterA");
      EXPECT_EQ(a, counterOf(*collection, "counterB")) << "half a diff in round " << round;
      // Writes before the last one told are complete; the last one may have been cut.
      EXPECT_GE(a, lastSeen + wanted - 1) << "a completed write was lost in round " << round;
      EXPECT_EQ(collection->objectForKeyedSubscript(kOther) != nullptr, a % 2 == 1);
      ASSERT_NE(store, nullptr);
      auto device = collection->objectForKeyedSubscript(kWatch);
      if (a == 0) return;  // not one write completed yet
      ASSERT_NE(device, nullptr);
      auto placeholder = VKSecureDevicePropertyID::fromValue(*device->valueForProperty(VKDevicePropertySerialNumber));
      ASSERT_TRUE(placeholder.has_value());
      EXPECT_EQ(store->securePropertyForID(*placeholder), Value(a)) << "secure value lost in round " << round;
      lastSeen = a;
    });
    EXPECT_EQ(logs.count("treated as absent"), 0u) << "round " << round;
    EXPECT_FALSE(platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryHistoryFile() + ".damaged"));
    if (HasFatalFailure() || HasFailure()) return;
  }
  // The last writers committed through the journal, and reopening read it.
  {
    auto journal = platform::files::readFile(VKRegistryStore::journalPath());
    ASSERT_TRUE(journal.has_value());
    EXPECT_GT(journal->size(), 24u + 12u) << "no commit went to the journal";
  }
  // What the writers left behind is cleaned up at open.
  auto names = platform::files::listDirectory(stateDirectory);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"registry.json", "registry.json.journal", "secureProperties.json"}));
}

}  // namespace
