// Sign-out resets: logout first, then the authentication times, the identity, the
// download queue, the launch snapshots and the music preferences.
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/files/files.h"
#include "platform/ipc/sim/local_service.h"
#include "plugins/store-accounts/tests/fixture.h"

namespace zuq_test {
namespace {

namespace files = platform::files;

// Publishes a simulated private store service that records the messages it gets, and seeds the
// preferences that a sign-out has to clear.
class SignOutTest : public PluginTest {
 protected:
  SignOutTest() {
    serviceQueue = platform::DispatchQueue::create("test.store.private");
    service = platform::ipc::sim::LocalService::publish(
        store::kPrivateServiceName, {}, serviceQueue,
        [this](const platform::ipc::ServerConnectionRef& connection) {
          // The connection is stored so that it outlives this callback and can still deliver
          // requests.
          connections.push_back(connection);
          connection->setRequestHandler(
              [this](const std::string& operation, const Value& body, auto reply) {
                // The handler may run on another thread than the test body, so messages is read
                // and written under the mutex.
                std::lock_guard<std::mutex> lock(mutex);
                messages.push_back(body);
                // The empty answer ends the plug-in's request; its reply handler then invalidates
                // the connection.
                reply(Value());
              });
          connection->start();
        });
    auto prefs = platform::PreferencesStore::shared();
    prefs->setValue(store::kPreferenceDomain, store::kLastAuthenticationTimeKeyTokenType0, Value(1.0));
    prefs->setValue(store::kPreferenceDomain, store::kLastAuthenticationTimeKeyTokenType1, Value(2.0));
    // A neighbour in the same domain, which has to survive the reset of the two authentication
    // times.
    prefs->setValue(store::kPreferenceDomain, "Other", Value(3.0));
    prefs->synchronize(store::kPreferenceDomain);
  }
  // Work still in flight can reach handlers that capture this fixture, so the queues are drained
  // before the connections and the service go, and once more afterwards to finish what their
  // teardown started.
  ~SignOutTest() override {
    env.runUntilIdle();
    connections.clear();
    service.reset();
    env.runUntilIdle();
  }

  std::string snapshotPath(const char* bundleID) {
    return files::joinPath(dir.file("shared/Library/Caches/Snapshots"), bundleID);
  }
  // Each snapshot folder holds a file, so the removal has to cope with a directory that is not
  // empty.
  void makeSnapshots() {
    for (const char* id : {"com.orvix.Trovelle", "com.orvix.Corvanta"}) {
      ASSERT_TRUE(files::createDirectories(snapshotPath(id)));
      ASSERT_TRUE(files::writeFileAtomically(files::joinPath(snapshotPath(id), "Default.png"),
                                             platform::Data{1, 2, 3}));
    }
  }
  // Without a value an empty Value is stored, which is how the tests clear the key.
  void setExplicit(std::optional<bool> value) {
    auto prefs = platform::PreferencesStore::shared();
    prefs->setValue(Plugin::kMusicPreferenceDomain, Plugin::kRadioExplicitTracksEnabledKey,
                    value ? Value(*value) : Value());
    prefs->synchronize(Plugin::kMusicPreferenceDomain);
  }
  size_t explicitNotifications() {
    auto names = posted();
    return std::count(names.begin(), names.end(),
                      Plugin::kRadioExplicitTracksEnabledDidChangeNotification);
  }

  using Plugin = ZuvioAccountsNotificationPlugin;
  platform::DispatchQueueRef serviceQueue;
  std::shared_ptr<platform::ipc::sim::LocalService> service;
  std::vector<platform::ipc::ServerConnectionRef> connections;
  std::mutex mutex;
  std::vector<Value> messages;
};

// Follows one deactivation from the logout to the last reset, with both identifiers present and
// every reset having something to do.
TEST_F(SignOutTest, DeactivationRunsTheWholeSequence) {
  makeSnapshots();
  setExplicit(true);
  storeServices.setRadioLibraryInstalled(true);
  auto old = makeAccount({.identifier = "a", .active = true, .dsid = 42, .altDSID = "alt-7"});

  auto requests = deactivate(old);
  ASSERT_FALSE(requests.empty());
  // The logout has to be the first request; the resets are meant for the time after it has
  // finished.
  EXPECT_EQ(requests.front(), "logout a [LK1]");
  EXPECT_NE(std::find(requests.begin(), requests.end(), "radio deleteAllData"), requests.end());

  EXPECT_FALSE(pref(store::kPreferenceDomain, store::kLastAuthenticationTimeKeyTokenType0));
  EXPECT_FALSE(pref(store::kPreferenceDomain, store::kLastAuthenticationTimeKeyTokenType1));
  EXPECT_TRUE(pref(store::kPreferenceDomain, "Other"));
  // Written through to the file, which other processes read.
  platform::PreferencesStore fresh(dir.preferencesDirectory());
  EXPECT_FALSE(fresh.copyValue(store::kPreferenceDomain, store::kLastAuthenticationTimeKeyTokenType0));
  EXPECT_EQ(fresh.copyValue(Plugin::kMusicPreferenceDomain, Plugin::kRadioExplicitTracksEnabledKey), Value(false));

  // The account has both a DSID of 42 and an alternate one; the alternate one wins and just one
  // request is made.
  EXPECT_EQ(identity.requests(), std::vector<std::string>{"altDSID alt-7 service 2"});

  // Held to the end of the test, since messages belongs to the service's handler as well.
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(messages.size(), 1u);
  Value::Dictionary expected{{Value("0"), Value(int64_t{187})}};
  EXPECT_EQ(messages[0], Value(expected));
  // The integer type is checked on its own, so that the number reaches the service as a 64-bit
  // integer and not as another numeric type.
  EXPECT_EQ(messages[0].get("0")->type(), Value::Type::Int64);

  EXPECT_FALSE(files::fileExists(snapshotPath("com.orvix.Trovelle")));
  EXPECT_FALSE(files::fileExists(snapshotPath("com.orvix.Corvanta")));
  EXPECT_TRUE(logs.contains("Removing snapshots at path " + snapshotPath("com.orvix.Trovelle") + "."));
  EXPECT_EQ(explicitNotifications(), 1u);
}

// Signs out twice with the preference unset. Nothing changes from true to false, so no
// notification goes out, while the radio data is deleted on both passes, hence the count of 2.
TEST_F(SignOutTest, RepeatedSignOutChangesNothingMore) {
  setExplicit(std::nullopt);
  storeServices.setRadioLibraryInstalled(true);
  auto account = makeAccount({.identifier = "a", .dsid = 42});
  plugin->_logoutOfAccount_store_logKey(account, storeRef(), "K");
  env.runUntilIdle();
  plugin->_logoutOfAccount_store_logKey(account, storeRef(), "K");
  env.runUntilIdle();
  EXPECT_EQ(explicitNotifications(), 0u);
  EXPECT_FALSE(pref(Plugin::kMusicPreferenceDomain, Plugin::kRadioExplicitTracksEnabledKey));
  auto requests = storeServices.calls();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "radio deleteAllData"), 2);
  EXPECT_TRUE(logs.contains("No snapshots exist at path " + snapshotPath("com.orvix.Corvanta") +
                            ". There's nothing to remove."));

  // An explicit false is treated like an unset value: there is nothing to switch off and nothing
  // to announce.
  setExplicit(false);
  plugin->_resetMusicSpecificPreferences();
  EXPECT_EQ(explicitNotifications(), 0u);
}

TEST_F(SignOutTest, IdentityIsReleasedByAltDSIDElseByDSID) {
  struct Case {
    std::optional<int64_t> dsid;
    std::optional<std::string> altDSID;
    std::vector<std::string> expected;
  };
  // An empty alternate identifier counts as a missing one and falls back to the DSID. With neither
  // identifier no request is made at all.
  const Case cases[] = {
      {42, "alt", {"altDSID alt service 2"}},
      {42, "", {"DSID 42 service 2"}},
      {42, std::nullopt, {"DSID 42 service 2"}},
      {std::nullopt, std::nullopt, {}},
  };
  // The request list grows over the whole loop, so seen marks where the current case begins.
  size_t seen = 0;
  for (const auto& c : cases) {
    plugin->_setupAuthenticationControllerWithAccount(
        makeAccount({.identifier = "a", .dsid = c.dsid, .altDSID = c.altDSID}));
    auto requests = identity.requests();
    std::vector<std::string> fresh(requests.begin() + seen, requests.end());
    seen = requests.size();
    EXPECT_EQ(fresh, c.expected);
  }
}

// The unit-test flag suppresses the logout operation alone; the preferences, the identity, the
// notification and the service message are handled as usual.
TEST_F(SignOutTest, UnderUnitTestsNoLogoutButEveryReset) {
  storeServices.setRunningUnitTests(true);
  setExplicit(true);
  plugin->_logoutOfAccount_store_logKey(makeAccount({.identifier = "a", .dsid = 1}), storeRef(), "K");
  env.runUntilIdle();
  for (const auto& r : storeServices.calls()) EXPECT_EQ(r.rfind("logout", 0), std::string::npos);
  EXPECT_FALSE(pref(store::kPreferenceDomain, store::kLastAuthenticationTimeKeyTokenType0));
  EXPECT_EQ(identity.requests().size(), 1u);
  EXPECT_EQ(explicitNotifications(), 1u);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(SignOutTest, SnapshotStepIsSkippedWithoutSharedResourcesAndGoesOnAfterAFailure) {
  // Without a shared directory the step returns before it builds a path, so not even a "No
  // snapshots" line is logged.
  storeServices.setSharedResourcesDirectory("");
  plugin->_resetTilebaseDefaultPNGSnapshots();
  EXPECT_FALSE(logs.contains("snapshots"));

  storeServices.setSharedResourcesDirectory(dir.file("shared"));
  makeSnapshots();
  // A snapshot folder whose parent cannot be written cannot be removed.
  const std::string parent = dir.file("shared/Library/Caches/Snapshots");
  // Removing a directory entry needs write permission on its parent, and mode 0500 takes that
  // away.
  ASSERT_EQ(chmod(parent.c_str(), 0500), 0);
  plugin->_resetTilebaseDefaultPNGSnapshots();
  // Restored before any check or skip can end the test, so that the temporary directory can be
  // cleaned up.
  chmod(parent.c_str(), 0700);
  // Permission bits do not bind root, so the failure cannot be produced there.
  if (geteuid() == 0) GTEST_SKIP() << "root removes anything";
  EXPECT_TRUE(logs.contains("Failed to remove " + snapshotPath("com.orvix.Trovelle") + "."));
  // The second message proves that the loop goes on after the first folder failed.
  EXPECT_TRUE(logs.contains("Failed to remove " + snapshotPath("com.orvix.Corvanta") + "."));
}

// With the service gone the request ends in the connection's error handler, which invalidates the
// connection without reporting anything.
TEST_F(SignOutTest, DownloadQueueResetWithoutServiceIsIgnored) {
  service->unpublish();
  plugin->_resetStoreDownloadQueue();
  env.runUntilIdle();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace zuq_test
