/*
 * Gives the tests a plug-in wired to simulated services, together with a builder for accounts in a
 * known, unmodified state. A test fills the simulated store, hands a change to the plug-in and
 * drains the virtual-time queue, then reads the recorded calls, log lines, posted notifications
 * and preferences. The plug-in is not registered with the account store here, so saves reach it
 * only in tests that add it themselves. Log settings and notifications are shared by the whole
 * process and are put back when each test ends.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts/identity.h"
#include "platform/accounts/sim/simulated_account_store.h"
#include "platform/mediaservices/sim/simulated_mediaservices.h"
#include "platform/notify/notify.h"
#include "platform/prefs/preferences.h"
#include "platform/store/sim/simulated_store.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"
#include "plugins/store-accounts/logging.h"
#include "plugins/store-accounts/zuvio_accounts_notification_plugin.h"

namespace zuq_test {

namespace accounts = platform::accounts;
namespace store = platform::store;
using accounts::AccountRef;
using platform::Value;

// Meant for designated initializers, which must name the fields in the order declared here.
// Properties left as nullopt are not set on the account at all.
struct AccountSetup {
  std::string identifier;
  const char* type = accounts::kAccountTypeZuvioStore;
  bool active = false;
  std::optional<std::string> storefront = std::nullopt;
  std::optional<int64_t> dsid = std::nullopt;
  std::optional<std::string> altDSID = std::nullopt;
  std::optional<std::string> username = std::nullopt;
};

// Every call creates a separate account object and does not add it to any store.
inline AccountRef makeAccount(const AccountSetup& setup) {
  auto account = accounts::Account::create(std::make_shared<accounts::AccountType>(setup.type),
                                           setup.identifier);
  account->setActive(setup.active);
  if (setup.storefront) account->setAccountProperty_forKey(Value(*setup.storefront), store::kPropertyStorefrontIdentifier);
  if (setup.dsid) account->setAccountProperty_forKey(Value(*setup.dsid), store::kPropertyDSID);
  if (setup.altDSID) account->setAccountProperty_forKey(Value(*setup.altDSID), store::kPropertyAltDSID);
  if (setup.username) account->setUsername(*setup.username);
  // The setters above mark what they change, so the marks are cleared last. Only edits made later
  // by a test then count as modifications.
  account->clearDirtyProperties();
  return account;
}

// One plug-in over simulated services, in a temporary preferences directory, on virtual
// time, with every log line captured. The simulations put themselves in force as they are
// made; the plug-in is handed them, as the bundle's entry hands it what is in force.
class PluginTest : public ::testing::Test {
 protected:
  // The members, including the simulations, are built before this body runs, so inForce() already
  // finds them. The temporary directories are set up first so that preferences do not land in the
  // user's own.
  PluginTest() {
    dir.usePlatformDirectories();
    platform::notify::testing::reset();
    facilities = ZUQFacilities::inForce();
    plugin = ZuvioAccountsNotificationPlugin::init(facilities);
    accountStore = accounts::sim::SimulatedAccountStore::create("com.orvix.settings");
    storeServices.setSharedResourcesDirectory(dir.file("shared"));
  }
  ~PluginTest() override {
    // Pending work is run while the plug-in and the simulations still exist. Resetting
    // notifications comes last, so posts from that work do not leak into the next test.
    env.runUntilIdle();
    ZuvioAccountsNotificationPluginLogConfigRef()->setDebugEnabled(false);
    ZuvioAccountsNotificationPluginLogConfigRef()->setLogsToDisk(false);
    platform::notify::testing::reset();
  }

  std::shared_ptr<accounts::AccountStore> storeRef() { return accountStore; }

  // Calls the hook directly and does not save the account first; a test that needs it in the store
  // must insert it. Work the hook queued has finished by the time this returns.
  void didChange(const AccountRef& account, int type, const AccountRef& old) {
    plugin->account_didChangeWithType_inStore_oldAccount(account, type, storeRef(), old);
    env.runUntilIdle();
  }
  // Sets a copy of `old` inactive as a change of type 2 and answers the store calls made.
  std::vector<std::string> deactivate(const AccountRef& old) {
    auto account = old->copy();
    account->setActive(false);
    didChange(account, 2, old);
    // These are the calls to the store services, such as logout. Saves are recorded separately by
    // accountStore.
    return storeServices.calls();
  }

  std::vector<std::string> posted() { return platform::notify::testing::postedNames(); }

  std::optional<Value> pref(const char* domain, const char* key) {
    return facilities.preferences->copyValue(domain, key);
  }

  // Members are destroyed in reverse order, so the task environment outlives everything that may
  // queue work on it.
  platform::testing::TaskEnvironment env;
  platform::testing::TempDir dir;
  platform::testing::LogCapture logs;
  store::sim::SimulatedStore storeServices;
  platform::mediaservices::sim::SimulatedMediaServices media;
  accounts::sim::SimulatedIdentityController identity;
  ZUQFacilities facilities;
  std::shared_ptr<ZuvioAccountsNotificationPlugin> plugin;
  std::shared_ptr<accounts::sim::SimulatedAccountStore> accountStore;
};

inline const char* kInternal = ZuvioAccountsNotificationPlugin::kAccountsChangedInternalNotification;

// What a change that makes an account the active one posts, in order.
inline std::vector<std::string> activeAccountChangePosts() {
  // The order matters, since tests compare it with the first four names posted.
  return {kInternal, store::kAccountsChangedNotification, store::kActiveAccountChangedNotification,
          store::kStorefrontChangedNotification};
}

}  // namespace zuq_test
