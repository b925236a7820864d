/*
 * Exercises the keychain layer end to end against a file-backed store in a temporary directory, so
 * the real keychain operations run and only the storage beneath them is swapped. Each test goes
 * through the static EPKeychain calls, then checks the outcome from three sides: the returned
 * value, the captured log text and, where it matters, the store itself. The tests cover how items
 * are addressed, the base64 form at rest, key rotation across two access groups, and failure of
 * the random source. The fixture installs the store before a test and puts the former operations
 * back afterwards.
 */
#include "daemon/migration/EPPlatformKeychain.h"

#include <gtest/gtest.h>

#include "daemon/records/VKPBMigrationKeyForKeychain.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/base64.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

// Rotation writes its new items to this group; the other group only has its old items cleared.
constexpr const char* kCurrent = EPKeychain::kMigration2Group;
constexpr const char* kLegacy = EPKeychain::kMigrationGroup;

class PlatformKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.usePlatformDirectories();
    // The returned operations must be kept, because they are process-wide and TearDown hands them
    // back for whatever runs next.
    previousOps = EPPlatformKeychain::install(store);
  }
  void TearDown() override {
    EPKeychain::install(previousOps);
  }
  // Asks the store directly, so presence is judged by status alone, with no base64 decoding in the
  // way. An empty account has to become noAccount, which selects the raw item instead of a named
  // one.
  bool hasItem(const std::optional<std::string>& account, const std::string& group) {
    platform::keychain::Query query;
    query.accessGroup = group;
    query.label = "com.orvix.veskregistry.migration";
    if (account) query.account = account; else query.noAccount = true;
    platform::Data value;
    return store->copyMatching(query, &value) == platform::keychain::kStatusOK;
  }

  // Must stay declared before store, whose initializer asks it for the database path.
  platform::testing::TempDir dir;
  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  std::shared_ptr<platform::keychain::FileKeychain> store =
      std::make_shared<platform::keychain::FileKeychain>(dir.file("keychain.db"));
  std::shared_ptr<EPKeychainOperations> previousOps;
};

TEST_F(PlatformKeychainTest, AttributesNameTheItemByLabelGroupAndAccount) {
  auto named = EPPlatformKeychain::keyAttributesWithName_keychainGroup("peer-1", kCurrent);
  EXPECT_EQ(named.label, "com.orvix.veskregistry.migration");
  EXPECT_EQ(named.accessGroup, kCurrent);
  EXPECT_EQ(named.account, "peer-1");
  EXPECT_FALSE(named.synchronizable);
  EXPECT_EQ(named.accessible, platform::keychain::Accessibility::WhenUnlocked);
  // The name "migration" and a missing name both give no account, so they address the same item.
  EXPECT_EQ(EPPlatformKeychain::keyAttributesWithName_keychainGroup("migration", kLegacy).account, std::nullopt);
  EXPECT_EQ(EPPlatformKeychain::keyAttributesWithName_keychainGroup(std::nullopt, kLegacy).account, std::nullopt);
}

TEST_F(PlatformKeychainTest, ItemsAreStoredOnceAsBase64AndFoundByName) {
  const platform::Data key{0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_TRUE(EPKeychain::storeKeyWithData_name_keychainGroup(key, "peer-1", kCurrent));
  // The length logged is that of the key, 4 bytes, not of the 8 base64 characters that are stored.
  EXPECT_TRUE(logs.contains("EPKeychain: storeKeyWithData stored key, length 4"));
  EXPECT_FALSE(EPKeychain::storeKeyWithData_name_keychainGroup(key, "peer-1", kCurrent)) << "a duplicate";
  EXPECT_TRUE(logs.contains("EPKeychain: Failed to store password 2"));

  // Reading past EPKeychain shows the stored bytes before decoding.
  platform::keychain::Query query;
  query.account = "peer-1";
  platform::Data raw;
  ASSERT_EQ(store->copyMatching(query, &raw), platform::keychain::kStatusOK);
  EXPECT_EQ(std::string(raw.begin(), raw.end()), platform::base64Encode(key));

  EXPECT_EQ(EPKeychain::retrieveKeyWithName_keychainGroup("peer-1", kCurrent), key);
  EXPECT_TRUE(logs.contains("EPKeychain: retrieveKeyWithName retrieved key peer-1"));
  EXPECT_EQ(EPKeychain::retrieveKeyWithName_keychainGroup("peer-1", kLegacy), std::nullopt);
  EXPECT_TRUE(logs.contains("EPKeychain: Failed to retrieve password for peer-1 from keychain, error code 1"));
  // The peer-1 item in this group must not satisfy a lookup for the item without account.
  EXPECT_EQ(EPKeychain::retrieveKeyWithName_keychainGroup("migration", kCurrent), std::nullopt)
      << "the raw item is the one without account";

  EXPECT_TRUE(EPKeychain::storeKeyWithData_name_keychainGroup({0x01}, "migration", kCurrent));
  EXPECT_EQ(EPKeychain::retrieveKeyWithName_keychainGroup("migration", kCurrent), (platform::Data{0x01}));

  EPKeychain::removeKeyWithName_keychainGroup("peer-1", kCurrent);
  EXPECT_TRUE(logs.contains("EPKeychain: Deleted keys for device peer-1 from keychain"));
  EPKeychain::removeKeyWithName_keychainGroup("peer-1", kCurrent);
  EXPECT_TRUE(logs.contains("EPKeychain: Failed to delete keys for device peer-1 from keychain, error code 1"));
}

TEST_F(PlatformKeychainTest, TextThatIsNotBase64IsNotAKey) {
  const std::string text = "not base64!";
  // Added straight to the store, since storeKeyWithData would encode the text and make it valid.
  // The space and the exclamation mark lie outside the base64 alphabet.
  ASSERT_EQ(store->add(EPPlatformKeychain::keyAttributesWithName_keychainGroup("peer-2", kCurrent),
                       platform::Data(text.begin(), text.end())),
            platform::keychain::kStatusOK);
  EXPECT_EQ(EPKeychain::retrieveKeyWithName_keychainGroup("peer-2", kCurrent), std::nullopt);
  EXPECT_TRUE(logs.contains("EPKeychain: Failed to decode password for peer-2 from keychain"));
}

TEST_F(PlatformKeychainTest, NewKeysReplaceBothItemsAndCanBeMadeAgain) {
  // Seeds both kinds of item in the old group, so the checks below can tell that rotation removes
  // them there.
  ASSERT_TRUE(EPKeychain::storeKeyWithData_name_keychainGroup({0x01}, "peer-1", kLegacy));
  ASSERT_TRUE(EPKeychain::storeKeyWithData_name_keychainGroup({0x02}, "migration", kLegacy));

  ASSERT_TRUE(EPKeychain::newKeysWithName("peer-1"));
  EXPECT_FALSE(hasItem("peer-1", kLegacy));
  EXPECT_FALSE(hasItem(std::nullopt, kLegacy));
  auto raw = EPKeychain::retrieveKeyWithName_keychainGroup("migration", kCurrent);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
  auto recordBytes = EPKeychain::retrieveKeyWithName_keychainGroup("peer-1", kCurrent);
  ASSERT_TRUE(recordBytes);
  auto record = VKPBMigrationKeyForKeychain::initWithData(*recordBytes);
  ASSERT_TRUE(record);
  // The same key is held twice: bare in the item without account, and inside the serialized record
  // under the peer's name.
  EXPECT_EQ(record->key(), *raw);
  EXPECT_GE(record->keyVersion(), 1);
  // The text stops before the number, so the check holds for whichever version was generated.
  EXPECT_TRUE(logs.contains("EPKeychain: Keys generated and stored for peer-1 version "));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(platform::base64Encode(*raw)), std::string::npos) << "the key is never logged";
  }

  // Storing over an existing item fails as a duplicate, so this succeeds only if the first
  // rotation's items are removed from the current group first.
  ASSERT_TRUE(EPKeychain::newKeysWithName("peer-1")) << "a second rotation replaces the raw item too";
  auto rotated = EPKeychain::retrieveKeyWithName_keychainGroup("migration", kCurrent);
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, *raw);
  EXPECT_EQ(VKPBMigrationKeyForKeychain::initWithData(*EPKeychain::retrieveKeyWithName_keychainGroup("peer-1", kCurrent))->key(),
            *rotated);
}

TEST_F(PlatformKeychainTest, NoRandomKeyNoNewItems) {
  platform::crypto::testing::setRandomFailure(true);
  EXPECT_FALSE(EPKeychain::newKeysWithName("peer-1"));
  // Reset right after the call, and the check above is non-fatal, so the failure switch cannot
  // stay on for later tests.
  platform::crypto::testing::setRandomFailure(false);
  EXPECT_TRUE(logs.contains("EPKeychain: Error creating random key"));
  // Neither item may exist, as a record without its raw key, or the reverse, would be a
  // half-finished rotation.
  EXPECT_FALSE(hasItem("peer-1", kCurrent));
  EXPECT_FALSE(hasItem(std::nullopt, kCurrent));
}

}  // namespace
