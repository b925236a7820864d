/*
 * Exercises FileKeychain on a store file under a temporary directory, checking status codes, file
 * modes, locking and change notifications. The fixture redirects the platform directories before
 * it asks for the default store path, so what a test writes stays in its own directory. Tests
 * build attributes with item() and look them up with named(), which treat a missing account the
 * same way. The last two tests do without the fixture: one follows the shared instance through
 * installs, the other round-trips the store encoding and feeds it bad input.
 */
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files/files.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/notify/notify.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace platform::keychain {
namespace {

class KeychainTest : public ::testing::Test {
 protected:
  KeychainTest() {
    // Must run before the path is asked for: defaultStorePath() follows the state directory in
    // force at the time of the call.
    dir.usePlatformDirectories();
    path = Keychain::defaultStorePath();
  }
  Attributes item(std::string group, std::optional<std::string> account) {
    Attributes a;
    a.label = "test.label";
    a.accessGroup = std::move(group);
    a.account = std::move(account);
    return a;
  }
  // Without an account the query sets noAccount, so it names the item that has none. With both g1
  // items stored, named("g1", nullopt) finds "one" and named("g1", "acct") finds "two".
  Query named(std::string group, std::optional<std::string> account) {
    Query q;
    q.accessGroup = std::move(group);
    q.account = account;
    q.noAccount = !account;
    return q;
  }
  testing::TaskEnvironment env;
  testing::TempDir dir;
  testing::LogCapture logs;

  std::string path;
};

TEST_F(KeychainTest, ItemsAreNamedByGroupAndAccountAndSurviveANewInstance) {
  // rfind from position 0 can only match at the start, so this is a prefix test. It is an ASSERT
  // because the rest of the test writes to this path.
  ASSERT_EQ(path.rfind(dir.path(), 0), 0u) << "the store lives in the test's directory";
  FileKeychain keychain(path);
  EXPECT_EQ(keychain.add(item("g1", std::nullopt), dataFromString("one")), kStatusOK);
  EXPECT_EQ(keychain.add(item("g1", "acct"), dataFromString("two")), kStatusOK);
  EXPECT_EQ(keychain.add(item("g2", std::nullopt), dataFromString("three")), kStatusOK);
  // Group and account alone decide a duplicate: the value differs here, yet the add is refused,
  // and the read of "one" below shows that the first value stayed.
  EXPECT_EQ(keychain.add(item("g1", std::nullopt), dataFromString("again")), kStatusDuplicateItem);
  EXPECT_EQ(keychain.add(item("", std::nullopt), dataFromString("x")), kStatusBadParameter);

  // A second instance on the same file while the first is still alive; it can only know the items
  // from the store.
  FileKeychain reopened(path);
  Data value;
  EXPECT_EQ(reopened.copyMatching(named("g1", std::nullopt), &value), kStatusOK);
  EXPECT_EQ(stringFromData(value), "one");
  EXPECT_EQ(reopened.copyMatching(named("g1", "acct"), &value), kStatusOK);
  EXPECT_EQ(stringFromData(value), "two");
  EXPECT_EQ(reopened.copyMatching(named("g3", std::nullopt), &value), kStatusItemNotFound);

  EXPECT_EQ(reopened.deleteMatching(named("g1", std::nullopt)), kStatusOK);
  EXPECT_EQ(reopened.deleteMatching(named("g1", std::nullopt)), kStatusItemNotFound);
  // Goes back to the first instance after the second one deleted an item, so both must cope with
  // changes made through the other.
  EXPECT_EQ(keychain.copyMatching(named("g1", "acct"), &value), kStatusOK) << "the other item of the group stays";
}

TEST_F(KeychainTest, TheStoreIsOwnerOnlyAndNeverHoldsTheValueInTheClearOrInLogs) {
  FileKeychain keychain(path);
  ASSERT_EQ(keychain.add(item("g", std::nullopt), dataFromString("s3cr3t-value")), kStatusOK);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Cutting at the last slash gives the parent directory, which needs the owner's execute bit as
  // well, hence 0700.
  ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto bytes = files::readFile(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(stringFromData(*bytes).find("s3cr3t-value"), std::string::npos);
  EXPECT_FALSE(logs.contains("s3cr3t"));
}

TEST_F(KeychainTest, ADamagedStoreReadsAsEmptyAndIsKeptAside) {
  // No keychain has run yet, so the directory has to be made before the damaged file can be
  // planted in it.
  ASSERT_TRUE(files::createDirectories(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(files::writeFileAtomically(path, dataFromString("{not json")));
  FileKeychain keychain(path);
  Data value;
  EXPECT_EQ(keychain.copyMatching(named("g", std::nullopt), &value), kStatusItemNotFound);
  EXPECT_TRUE(logs.contains(path));
  EXPECT_EQ(keychain.add(item("g", std::nullopt), dataFromString("v")), kStatusOK);
  // Checked only after the add, so the test leaves open whether the read or the write set the
  // damaged file aside.
  EXPECT_TRUE(files::fileExists(path + ".damaged"));
  EXPECT_EQ(keychain.copyMatching(named("g", std::nullopt), &value), kStatusOK);
}

TEST_F(KeychainTest, ItemsProtectedUntilUnlockAreRefusedWhileLocked) {
  keybag::sim::SimulatedKeyBag keyBag(true);
  FileKeychain keychain(path);
  ASSERT_EQ(keychain.add(item("g", std::nullopt), dataFromString("v")), kStatusOK);
  // This item stays readable after lock(), while "g", which keeps the default accessibility, does
  // not. Both are added before the lock because adding a default item is refused while locked too.
  Attributes later = item("h", std::nullopt);
  later.accessible = Accessibility::AfterFirstUnlock;
  ASSERT_EQ(keychain.add(later, dataFromString("w")), kStatusOK);
  keyBag.lock();
  Data value;
  EXPECT_EQ(keychain.copyMatching(named("g", std::nullopt), &value), kStatusInteractionNotAllowed);
  EXPECT_EQ(keychain.add(item("g2", std::nullopt), dataFromString("v")), kStatusInteractionNotAllowed);
  EXPECT_EQ(keychain.copyMatching(named("h", std::nullopt), &value), kStatusOK);
  keyBag.unlock();
  EXPECT_EQ(keychain.copyMatching(named("g", std::nullopt), &value), kStatusOK);
}

TEST_F(KeychainTest, ChangesPostTheChangedNotification) {
  int posts = 0, token = notify::kInvalidToken;
  auto queue = DispatchQueue::create("keychain.test");
  ASSERT_EQ(notify::registerDispatch(kChangedNotification, &token, queue, [&](int) { ++posts; }), notify::kStatusOK);
  FileKeychain keychain(path);
  keychain.add(item("g", std::nullopt), dataFromString("v"));
  keychain.add(item("g", std::nullopt), dataFromString("v"));  // refused: no change
  keychain.deleteMatching(named("g", std::nullopt));
  // The handler runs on the queue, so the count is settled only once the queue has drained. The
  // first add and the delete give 2; the refused duplicate adds nothing.
  env.runUntilIdle();
  EXPECT_EQ(posts, 2);
  notify::cancel(token);
}

// The default store is made under the state directory in force when it is first used
// after an install, not under the one of whoever used it first in the process.
TEST(KeychainSlot, AfterAnInstallTheDefaultIsMadeAgainUnderTheStateDirectoryInForce) {
  std::string firstPath;
  {
    testing::TempDir first;
    first.usePlatformDirectories();
    // Installing null empties the slot, so the next shared() has to make the default. The previous
    // instance is kept and put back at the end, since the slot is shared by the whole process.
    auto previous = Keychain::install(nullptr);
    auto keychain = std::dynamic_pointer_cast<FileKeychain>(Keychain::shared());
    ASSERT_TRUE(keychain);
    EXPECT_EQ(keychain->path(), Keychain::defaultStorePath());
    // Copied out as a string because the keychain and its directory go away with this scope.
    firstPath = keychain->path();
    Keychain::install(previous);
  }
  testing::TempDir second;
  second.usePlatformDirectories();
  auto previous = Keychain::install(nullptr);
  auto keychain = std::dynamic_pointer_cast<FileKeychain>(Keychain::shared());
  ASSERT_TRUE(keychain);
  EXPECT_EQ(keychain->path(), Keychain::defaultStorePath());
  // A default kept from the first scope would still carry firstPath, so a different path shows
  // that it was made again.
  EXPECT_NE(keychain->path(), firstPath);
  Keychain::install(previous);
}

TEST(KeychainStore, DecodingRefusesIllFormedStores) {
  StoredItem a{{"l", "g", std::string("acct"), false, Accessibility::Always}, dataFromString("x")};
  auto round = decodeStore(encodeStore({a}));
  ASSERT_TRUE(round);
  ASSERT_EQ(round->size(), 1u);
  EXPECT_EQ((*round)[0].attributes.account, "acct");
  EXPECT_EQ((*round)[0].attributes.accessible, Accessibility::Always);
  EXPECT_EQ((*round)[0].value, dataFromString("x"));
  // In order: no JSON at all, a top level that is not an object, a foreign format name, version 2,
  // an item that is not an object, an unknown accessibility, a value that does not decode, and two
  // items with the same group and no account. The last pair differs only in label, so a label does
  // not make an item distinct.
  for (const char* bad : {
           "", "[]", R"({"format":"other","version":1,"items":[]})",
           R"({"format":"vesk.keychain","version":2,"items":[]})",
           R"({"format":"vesk.keychain","version":1,"items":[1]})",
           R"({"format":"vesk.keychain","version":1,"items":[{"label":"l","accessGroup":"g","synchronizable":false,"accessible":"never","value":""}]})",
           R"({"format":"vesk.keychain","version":1,"items":[{"label":"l","accessGroup":"g","synchronizable":false,"accessible":"always","value":"!!"}]})",
           R"({"format":"vesk.keychain","version":1,"items":[{"label":"l","accessGroup":"g","synchronizable":false,"accessible":"always","value":""},{"label":"m","accessGroup":"g","synchronizable":false,"accessible":"always","value":""}]})",
       }) {
    EXPECT_FALSE(decodeStore(dataFromString(bad))) << bad;
  }
}

}  // namespace
}  // namespace platform::keychain
