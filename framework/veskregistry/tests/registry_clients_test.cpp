// The registry server's answers to registry readers.

#include <gtest/gtest.h>

#include <optional>

#include "framework/veskregistry/VKClientWire.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "framework/veskregistry/tests/registry_test_support.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::ErrorRef;
using platform::UUID;
using platform::Value;

using registry_test::kWatchA;
using registry_test::kWatchB;
using registry_test::setProperties;
// Builds a diff with a single entry that takes the whole device out, where setProperties changes
// properties within one.
VKDeviceCollectionDiff removeDevice(const UUID& id) {
  return VKDeviceCollectionDiff({{id, VKDeviceDiffType::remove()}});
}

// Keeps the callback's four arguments after the call has ended. When isFullCollection is true,
// diff builds the collection from empty; otherwise it goes on top of what the reader held at the
// token it sent.
struct DiffAnswer {
  std::optional<VKDeviceCollectionDiff> diff;
  VKQLNRegistryDelegate::SecureValues values;
  bool isFullCollection = false;
  uint64_t newToken = 0;
};

class RegistryClientsTest : public ::testing::Test {
 protected:
  // The temporary directories are put in place before the server is created, so that its files
  // land there. The simulated key bag is a member and therefore already exists.
  void SetUp() override {
    temp_.usePlatformDirectories();
    server_ = VKRegistryServer::create(platform::keybag::KeyBag::shared());
    env_.runUntilIdle();
  }

  // Each call is one change to the registry and moves the token on by one, which the tests rely on
  // when they count tokens.
  void write(const VKDeviceCollectionDiff& diff) {
    server_->grabRegistryWithWriteBlockAsync([diff](const auto& collection, const auto&) {
      collection->applyDiff(diff);
      return std::nullopt;
    });
    env_.runUntilIdle();
  }
  // The token arrives along with the collection, and reading it does not move it.
  uint64_t token() {
    uint64_t token = 0;
    server_->qlnGetDeviceCollectionWithBlock([&](const auto&, const auto&, uint64_t t) { token = t; });
    env_.runUntilIdle();
    return token;
  }
  DiffAnswer diffSince(uint64_t token, bool secure) {
    // If the callback did not run, diff would stay empty and newToken 0, which the callers' checks
    // on them would catch.
    DiffAnswer answer;
    server_->qlnGetDiffSinceTokenValue_getSecureProperties_withBlock(
        token, secure, [&](const auto& diff, const auto& values, bool full, uint64_t newToken) {
          answer = {diff, values, full, newToken};
        });
    env_.runUntilIdle();
    return answer;
  }
  // What a reader holding `before` has after applying the answer.
  static VKMutableDeviceCollection applied(const VKMutableDeviceCollection& before, const DiffAnswer& answer) {
    // A full answer replaces the reader's copy. Applying it on top of the old one would keep
    // devices that have since been removed.
    VKMutableDeviceCollection after = answer.isFullCollection ? VKMutableDeviceCollection() : before;
    if (answer.diff) after.applyDiff(*answer.diff);
    return after;
  }
  // A secure value stored the way the daemon stores one: value in the store, placeholder
  // in the record.
  VKSecureDevicePropertyID storeSerial(const UUID& device, const std::string& serial) {
    // The id is created inside the block, so it can be dereferenced below only because the drain
    // has run that block by then.
    std::optional<VKSecureDevicePropertyID> id;
    server_->grabRegistryWithWriteBlockAsync([&](const auto& collection, const auto& store) {
      id = store->storeSecureProperty(Value(serial));
      // The record gets the id returned by the store and not the serial itself, so storing has to
      // come first.
      collection->applyDiff(setProperties(device, {{VKDevicePropertySerialNumber, VKDevicePropertyDiffType::set(id->value())}}));
      return std::nullopt;
    });
    env_.runUntilIdle();
    return *id;
  }

  // Members are destroyed in reverse order: the server goes first, while the key bag, the
  // directories and this environment still exist.
  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir temp_;
  platform::keybag::sim::SimulatedKeyBag keyBag_{true};
  std::shared_ptr<VKRegistryServer> server_;
};

TEST_F(RegistryClientsTest, ADiffSinceARecentTokenIsTheMergedChangesAndBringsAReaderUpToDate) {
  write(setProperties(kWatchA, {{VKDevicePropertyName, VKDevicePropertyDiffType::set("A")}}));
  // Taken after the first write, so the name "A" is already in the snapshot and not part of the
  // diff asked for later.
  const uint64_t start = token();
  auto snapshot = *server_->collection();

  write(setProperties(kWatchA, {{VKDevicePropertyName, VKDevicePropertyDiffType::set("A2")},
                                {VKDevicePropertyIsPaired, VKDevicePropertyDiffType::set(true)}}));
  write(setProperties(kWatchB, {{VKDevicePropertyName, VKDevicePropertyDiffType::set("B")}}));
  // Undoes the pairing set two writes earlier. After merging, the reader must end up with the name
  // "A2" and no pairing property.
  write(setProperties(kWatchA, {{VKDevicePropertyIsPaired, VKDevicePropertyDiffType::remove()}}));

  auto answer = diffSince(start, false);
  EXPECT_FALSE(answer.isFullCollection);
  // Three writes since start, so three tokens on.
  EXPECT_EQ(answer.newToken, start + 3);
  EXPECT_EQ(answer.newToken, token());
  ASSERT_TRUE(answer.diff);
  // Three writes but two devices: both changes to kWatchA are merged into one entry.
  EXPECT_EQ(answer.diff->diffs().size(), 2u);
  EXPECT_EQ(applied(snapshot, answer).value(), server_->collection()->value());

  // Up to date: nothing; a removal since: the removal.
  auto none = diffSince(answer.newToken, false);
  EXPECT_FALSE(none.isFullCollection);
  // A reader that is up to date gets a diff that is present but empty, not a missing one.
  ASSERT_TRUE(none.diff);
  EXPECT_TRUE(none.diff->isEmpty());
  // Matches answer.newToken, since nothing has been written since that answer.
  snapshot = *server_->collection();
  write(removeDevice(kWatchB));
  auto removal = diffSince(answer.newToken, false);
  EXPECT_FALSE(removal.isFullCollection);
  EXPECT_EQ(applied(snapshot, removal).value(), server_->collection()->value());
}

TEST_F(RegistryClientsTest, ATooOldFutureOrUnmergeableTokenGetsTheWholeCollection) {
  write(setProperties(kWatchA, {{VKDevicePropertyName, VKDevicePropertyDiffType::set("A")}}));
  const uint64_t early = token();
  // Enough writes to push the changes that followed early out of the diffs the server keeps.
  for (int i = 0; i < 200; ++i) {
    write(setProperties(kWatchB, {{VKDevicePropertyName, VKDevicePropertyDiffType::set(std::to_string(i))}}));
  }
  // Taken while kWatchB still exists under the name "199"; the next two writes remove it and make
  // it again.
  const uint64_t recent = token();
  write(removeDevice(kWatchB));
  write(setProperties(kWatchB, {{VKDevicePropertyColor, VKDevicePropertyDiffType::set("red")}}));

  struct Case {
    const char* why;
    uint64_t token;
  };
  // The current token is recent + 2, so recent + 1000 lies ahead of anything the server has handed
  // out. The last case is recent enough, but merging its two writes into a plain change of colour
  // would leave the old name "199" on the reader's copy.
  for (const Case& c : {Case{"older than the kept diffs", early}, Case{"from the future", recent + 1000},
                        Case{"a device removed and made again since", recent}}) {
    SCOPED_TRACE(c.why);
    auto answer = diffSince(c.token, false);
    EXPECT_TRUE(answer.isFullCollection);
    // Even a token from the future is answered with the current one, which puts the reader back in
    // step.
    EXPECT_EQ(answer.newToken, token());
    EXPECT_EQ(applied(VKMutableDeviceCollection(), answer).value(), server_->collection()->value());
  }
  // The device made again holds only its new property, not the removed one's.
  auto device = server_->collection()->objectForKeyedSubscript(kWatchB);
  ASSERT_TRUE(device);
  // A property that is not set comes back as a null pointer.
  EXPECT_EQ(device->valueForProperty(VKDevicePropertyName), nullptr);
}

TEST_F(RegistryClientsTest, SecureValuesComeOnlyWhenAskedAndReadable) {
  const uint64_t start = token();
  auto id = storeSerial(kWatchA, "SERIAL-1");
  auto asked = diffSince(start, true);
  // Values are keyed by the placeholder's UUID text, the link between the record in the diff and
  // the real serial.
  EXPECT_EQ(asked.values, (VKQLNRegistryDelegate::SecureValues{{Value(id.identifier().string()), Value("SERIAL-1")}}));
  EXPECT_TRUE(diffSince(start, false).values.empty());

  VKQLNRegistryDelegate::SecureValues retrieved;
  // Asks for one stored id and one just made up; the answer holds the first and leaves out the
  // second without failing.
  server_->qlnRetrieveSecureProperties_block({id, VKSecureDevicePropertyID::newID()},
                                             [&](const auto& values) { retrieved = values; });
  env_.runUntilIdle();
  EXPECT_EQ(retrieved, asked.values) << "unknown placeholders are left out";

  // After a reboot, before the first unlock, the store is not readable.
  keyBag_.reboot();
  // The old server is let go before its successor starts, so the two do not work on the same
  // directories at once.
  server_.reset();
  server_ = VKRegistryServer::create(platform::keybag::KeyBag::shared());
  env_.runUntilIdle();
  EXPECT_TRUE(diffSince(0, true).values.empty());
}

TEST_F(RegistryClientsTest, ApplyDiffStoresSecureValuesFirstAndRefersToWhatWasStored) {
  // The client picks its own placeholder to tie the property in the diff to the value sent beside
  // it.
  const UUID clientPlaceholder = UUID::random();
  const auto diff = setProperties(
      kWatchA, {{VKDevicePropertyName, VKDevicePropertyDiffType::set("A")},
                {VKDevicePropertySerialNumber,
                 VKDevicePropertyDiffType::set(VKSecureDevicePropertyID(clientPlaceholder).value())}});
  const VKQLNRegistryDelegate::SecureValues values{{Value(clientPlaceholder.string()), Value("SERIAL-9")}};
  // Starts as a real error, so a null one below proves that the callback ran and reported success.
  ErrorRef error = platform::Error::make("unset", 0);
  server_->qlnApplyDiff_withSecureProperties_block(diff, values, [&](const ErrorRef& e) { error = e; });
  env_.runUntilIdle();
  EXPECT_FALSE(error);
  auto device = server_->collection()->objectForKeyedSubscript(kWatchA);
  ASSERT_TRUE(device);
  // Read back from the record and not compared with clientPlaceholder, because the server may
  // refer to the stored value by an id of its own.
  auto placeholder = VKSecureDevicePropertyID::fromValue(*device->valueForProperty(VKDevicePropertySerialNumber));
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(server_->secureProperties()->securePropertyForID(*placeholder), Value("SERIAL-9"));
}

TEST_F(RegistryClientsTest, ApplyDiffWithSecureValuesBeforeTheFirstUnlockAppliesNothing) {
  keyBag_.reboot();
  server_.reset();
  server_ = VKRegistryServer::create(platform::keybag::KeyBag::shared());
  env_.runUntilIdle();
  const uint64_t before = token();
  const UUID placeholder = UUID::random();
  // Starts null, since here it is the callback's error that has to show up.
  ErrorRef error;
  server_->qlnApplyDiff_withSecureProperties_block(
      setProperties(kWatchA, {{VKDevicePropertySerialNumber, VKDevicePropertyDiffType::set(VKSecureDevicePropertyID(placeholder).value())}}),
      {{Value(placeholder.string()), Value("S")}}, [&](const ErrorRef& e) { error = e; });
  env_.runUntilIdle();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), VKClientWire::kVKRegistryErrorDomain);
  EXPECT_FALSE(error->localizedDescription().empty());
  // The diff is refused as a whole: no token is used up and no device is left with a placeholder
  // that has no value behind it.
  EXPECT_EQ(token(), before);
  EXPECT_EQ(server_->collection()->count(), 0u);
}

TEST_F(RegistryClientsTest, SwitchLookupsHistoryAndClientInfoComeFromTheRegistry) {
  write(setProperties(kWatchA, {{VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(true)}}));
  // Turning a device off is not a switch. Of these three writes the first makes index 1 and the
  // third makes index 2.
  write(setProperties(kWatchA, {{VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(false)}}));
  write(setProperties(kWatchB, {{VKDevicePropertyIsActive, VKDevicePropertyDiffType::set(true)}}));
  uint32_t index = 0;
  server_->qlnSwitchIndex([&](uint32_t i) { index = i; });
  std::vector<std::string> found;
  // 1 and 2 are the two switches made above; 9 is past the end and gives neither an id nor a date.
  for (uint32_t i : {1u, 2u, 9u}) {
    server_->qlnDeviceIDAtSwitchIndex_withBlock(i, [&](const auto& id, const auto& date) {
      found.push_back((id ? id->string() : "none") + (date ? " dated" : ""));
    });
  }
  VKQLNRegistryDelegate::History history;
  server_->qlnGetChangeHistoryWithBlock([&](const auto& h) { history = h; });
  env_.runUntilIdle();
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(found, (std::vector<std::string>{kWatchA.string() + " dated", kWatchB.string() + " dated", "none"}));
  ASSERT_TRUE(history);
  EXPECT_EQ(history->switchIndex(), 2u);
  // Removing a device after the history was handed out must not change the caller's copy, which
  // still counts both.
  write(removeDevice(kWatchA));
  EXPECT_EQ(history->deviceCollection()->count(), 2u) << "a copy, not the live history";

  std::vector<VKClientInfo> clients{{"svc", "/bin/client", 42, platform::Date::now()}};
  // The server takes its list of clients from this source, so qlnClientInfo reports the one entry
  // given here although no connection was made.
  server_->setClientInfoSource([&] { return clients; });
  std::vector<VKClientInfo> reported;
  server_->qlnClientInfo([&](const auto& list) { reported = list; });
  env_.runUntilIdle();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].appPath, "/bin/client");
}

}  // namespace
