// The bag contract, account flags, property deltas, log privacy and the bundle's exports.
#include <dlfcn.h>

#include "platform/accounts/plugin_loader.h"
#include "plugins/store-accounts/exports.h"
#include "plugins/store-accounts/qtv_bag_zuvio_accounts.h"
#include "plugins/store-accounts/tests/fixture.h"
#include "plugins/store-accounts/zuq_property_delta.h"

namespace zuq_test {
namespace {

using Plugin = ZuvioAccountsNotificationPlugin;
namespace ms = platform::mediaservices;

// The bag holds two of the four keys, so this covers both a value found and a key that is missing.
// A missing key still gives a result with its key and type, only without a value.
TEST_F(PluginTest, BagValuesCarryTheBagsValueAndType) {
  storeServices.setBag(Value::Dictionary{{Value("account-flags"), Value("https://store.example/flags")},
                                         {Value("trustedDomains"), Value(Value::Array{Value(".example")})}});
  QTVBag_ZuvioAccounts bag(facilities.storeServices);
  struct Case {
    platform::store::BagValueRef value;
    const char* key;
    int type;
    std::optional<Value> expected;
  };
  // All four getters run while this array is being built, so the loads are over before the loop
  // starts.
  const Case cases[] = {
      {bag.accountFlagsURL(), "account-flags", 5, Value("https://store.example/flags")},
      {bag.trustedDomains(), "trustedDomains", 0, Value(Value::Array{Value(".example")})},
      {bag.orvixMusicDeviceOfferDeepLink(), "orvixMusicDeviceOfferDeepLink", 5, std::nullopt},
      {bag.NuvariDeviceOfferDeepLink(), "NuvariDeviceOfferDeepLink", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value->key(), c.key);
    EXPECT_EQ(c.value->valueType(), c.type);
    EXPECT_EQ(c.value->value(), c.expected) << c.key;
    // Holds for the two missing deep links as well: absence is not reported as an error.
    EXPECT_FALSE(c.value->error());
  }
  // Loaded afresh for every value.
  auto requests = storeServices.calls();
  // One load for each of the four getters above; a cached bag would give a smaller count.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "bag 0"), 4);
  // Pins the spelling of the exported keys, since the bag is searched by exactly these strings.
  EXPECT_STREQ(kBagKeyAccountFlags, "account-flags");
  EXPECT_STREQ(kBagKeyTrustedDomains, "trustedDomains");
  EXPECT_STREQ(kBagKeyOrvixMusicDeviceOfferDeepLink, "orvixMusicDeviceOfferDeepLink");
  EXPECT_STREQ(kBagKeyNuvariDeviceOfferDeepLink, "NuvariDeviceOfferDeepLink");
}

// A failed load and a timeout produce the same outer error, and only the underlying error tells
// which of them happened.
TEST_F(PluginTest, BagThatFailsOrTimesOutGivesAFailingValue) {
  storeServices.setBagError(platform::Error::make("com.orvix.zuviostore", 3));
  QTVBag_ZuvioAccounts bag(facilities.storeServices);
  auto failed = bag.accountFlagsURL();
  // Asserted rather than expected, because the lines after it dereference the error.
  ASSERT_TRUE(failed->error());
  EXPECT_TRUE(failed->error()->is(ms::kErrorDomain, ms::kErrorBagValueUnavailable));
  ASSERT_TRUE(failed->error()->underlyingError());
  EXPECT_TRUE(failed->error()->underlyingError()->is("com.orvix.zuviostore", 3));

  storeServices.setBagLoadHangs(true);
  const int64_t before = env.elapsedMonotonicNanos();
  auto timedOut = bag.accountFlagsURL();
  // Exact equality is possible because the time comes from the test environment; the wait takes
  // precisely the 60 seconds of kBagLoadTimeoutSeconds.
  EXPECT_EQ(env.elapsedMonotonicNanos() - before, int64_t{60'000'000'000});
  EXPECT_EQ(timedOut->key(), "account-flags");
  ASSERT_TRUE(timedOut->error());
  EXPECT_TRUE(timedOut->error()->is(ms::kErrorDomain, ms::kErrorBagValueUnavailable));
  ASSERT_TRUE(timedOut->error()->underlyingError());
  // The store error set at the start was not withdrawn by this test, yet the timeout is what is
  // reported here.
  EXPECT_TRUE(timedOut->error()->underlyingError()->is(ms::kErrorDomain, ms::kErrorTimedOut));
  storeServices.setBagLoadHangs(false);
}

// Type 2 is the modification; 1 and 3 are the addition and the deletion tried further down.
TEST_F(PluginTest, AccountFlagsArePostedOnlyWhenAModificationChangesThem) {
  storeServices.setBag(Value::Dictionary{{Value("account-flags"), Value("https://store.example/flags")}});
  auto old = makeAccount({.identifier = "a"});
  auto account = old->copy();
  // Set on the copy only, so the old account has no flags and the two differ.
  account->setAccountProperty_forKey(Value(Value::Dictionary{{Value("autoplay"), Value(true)}}),
                                     store::kPropertyAccountFlags);
  media.setPostFlagsResult(true);
  // The return value follows the outcome of the post: true when the server accepts the flags and
  // false below when it does not.
  EXPECT_TRUE(plugin->account_willChangeWithType_inStore_oldAccount(account, 2, storeRef(), old));
  media.setPostFlagsResult(false);
  EXPECT_FALSE(plugin->account_willChangeWithType_inStore_oldAccount(account, 2, storeRef(), old));
  auto requests = media.requests();
  // The refused post counts too. The second call sends again because the comparison is with the
  // old account passed in, which still has no flags.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("https://store.example/flags"), std::string::npos);
  EXPECT_TRUE(logs.contains("The account flags changed. Sending the new flags to the server."));

  // An addition, a deletion, or flags that did not change: nothing is sent.
  media.setPostFlagsResult(true);
  // The post is set to succeed at this point, so a false result means that none was tried and not
  // that one failed.
  EXPECT_FALSE(plugin->account_willChangeWithType_inStore_oldAccount(account, 1, storeRef(), nullptr));
  EXPECT_FALSE(plugin->account_willChangeWithType_inStore_oldAccount(account, 3, storeRef(), old));
  // Both sides carry the same flags.
  EXPECT_FALSE(plugin->account_willChangeWithType_inStore_oldAccount(account, 2, storeRef(), account->copy()));
  // Neither side has any flags, which counts as unchanged.
  EXPECT_FALSE(plugin->account_willChangeWithType_inStore_oldAccount(old, 2, storeRef(), old->copy()));
  EXPECT_EQ(media.requests().size(), 2u);
}

// Four setters are called but three deltas come out: the username is marked dirty with an equal
// value and is left out.
TEST(ZuvioPropertyDeltaTest, ListsChangedAttributesThenProperties) {
  auto old = makeAccount({.identifier = "a", .storefront = "S", .username = "u"});
  auto account = old->copy();
  account->setUsername("u");  // dirty, same value
  account->setActive(true);
  // A null value stands for removal; the delta then has no new value and keeps "S" as the old one.
  account->setAccountProperty_forKey(Value(), store::kPropertyStorefrontIdentifier);
  account->setAccountProperty_forKey(Value(int64_t{5}), store::kPropertyDSID);
  auto deltas = ZUQPropertyDelta::propertyDeltasForAccount_oldAccount(account, old);
  ASSERT_EQ(deltas.size(), 3u);
  // The attribute comes first. The two properties follow in an order that is not the order of
  // setting, since the storefront was set before the DSID.
  EXPECT_EQ(deltas[0]->key(), "active");
  EXPECT_FALSE(deltas[0]->isAccountProperty());
  EXPECT_EQ(deltas[0]->value(), Value(true));
  EXPECT_EQ(deltas[0]->oldValue(), Value(false));
  EXPECT_EQ(deltas[1]->key(), store::kPropertyDSID);
  EXPECT_TRUE(deltas[1]->isAccountProperty());
  EXPECT_EQ(deltas[2]->key(), store::kPropertyStorefrontIdentifier);
  // Removal shows as nullopt, not as an optional that holds a null Value.
  EXPECT_EQ(deltas[2]->value(), std::nullopt);
  EXPECT_EQ(deltas[2]->oldValue(), Value("S"));
  for (const auto& d : deltas) EXPECT_EQ(d->accountIdentifier(), "a");

  // An added account: every property with a value is new.
  auto added = ZUQPropertyDelta::propertyDeltasForAccount_oldAccount(old, nullptr);
  // The username is an attribute, so for an added account it is not listed, and the storefront is
  // the only property with a value.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->key(), store::kPropertyStorefrontIdentifier);
}

// The same change is reported twice, first with debug logs off and then with them on, so the debug
// setting alone accounts for the difference.
TEST_F(PluginTest, DirtyPropertiesAreLoggedHashedOnlyWithDebugLogs) {
  auto old = makeAccount({.identifier = "a", .dsid = 123456789});
  auto account = old->copy();
  account->setAccountProperty_forKey(Value(int64_t{987654321}), store::kPropertyDSID);
  // Holds back the work queued by the two calls, so that it cannot run in between the checks.
  plugin->processingQueue()->suspend();
  plugin->account_didChangeWithType_inStore_oldAccount(account, 2, storeRef(), old);
  EXPECT_FALSE(logs.contains("value = "));

  ZuvioAccountsNotificationPluginLogConfigRef()->setDebugEnabled(true);
  ZuvioAccountsNotificationPluginLogConfigOversizeRef()->setDebugEnabled(true);
  plugin->account_didChangeWithType_inStore_oldAccount(account, 2, storeRef(), old);
  plugin->processingQueue()->resume();
  env.runUntilIdle();
  // The configuration is one static object for the whole process, so the flag would otherwise
  // carry over into later tests.
  ZuvioAccountsNotificationPluginLogConfigOversizeRef()->setDebugEnabled(false);
  // The property name is hashed as well as both values, and each value is hashed from its
  // description. LK2 is the tag of the second call; the first one wrote no such line.
  const std::string expected = "ZuvioAccountsNotificationPlugin: [LK2] " + store::hashForLog(store::kPropertyDSID) +
                               ": value = " + store::hashForLog(Value(int64_t{987654321}).description()) +
                               " | oldValue = " + store::hashForLog(Value(int64_t{123456789}).description());
  EXPECT_TRUE(logs.contains(expected));
  bool oversize = false;
  for (const auto& r : logs.records()) {
    if (r.text.find(expected) != std::string::npos) {
      // Finding the text is not enough: the line must also be in the oversize category and at
      // debug level.
      oversize = r.category == "plugins.notification-oversize" && r.level == platform::LogLevel::Debug;
    }
  }
  EXPECT_TRUE(oversize);
}

// Credentials and cookies are held to a stricter rule than the DSID above, which may appear as a
// hash. For these not even the hash may be logged, only whether a value exists.
TEST_F(PluginTest, CredentialAndCookiesShowOnlyWhetherPresent) {
  ZuvioAccountsNotificationPluginLogConfigRef()->setDebugEnabled(true);
  ZuvioAccountsNotificationPluginLogConfigOversizeRef()->setDebugEnabled(true);
  auto old = makeAccount({.identifier = "a"});
  old->setCredential("old-token");
  // Leaves the old account with no pending changes, so that the copy is dirty only in what is set
  // on it below.
  old->clearDirtyProperties();
  auto account = old->copy();
  account->setCredential("new-token");
  account->setAccountProperty_forKey(Value("session=abc"), store::kPropertyCookies);
  plugin->processingQueue()->suspend();
  plugin->account_didChangeWithType_inStore_oldAccount(account, 2, storeRef(), old);
  // Debug is off before the queue resumes, so the lines checked below must have been written
  // during the call itself and not by the queued work.
  ZuvioAccountsNotificationPluginLogConfigOversizeRef()->setDebugEnabled(false);
  plugin->processingQueue()->resume();
  EXPECT_TRUE(logs.contains(store::hashForLog("credential") + ": value = <present> | oldValue = <present>"));
  // The old account had no cookies, hence (null) on that side, while the credential existed on
  // both.
  EXPECT_TRUE(logs.contains(store::hashForLog(store::kPropertyCookies) + ": value = <present> | oldValue = (null)"));
  for (const char* secret : {"old-token", "new-token", "session=abc"}) {
    EXPECT_FALSE(logs.contains(secret));
    // A hash would let two log lines be matched on the same secret, so its absence is checked as
    // well.
    EXPECT_FALSE(logs.contains(store::hashForLog(secret)));
  }
}

// Runs a whole account life through the store (save, username change, deactivation and removal)
// and then searches all lines for the raw identifiers.
TEST_F(PluginTest, NoIdentityReachesAnyLogInClear) {
  ZuvioAccountsNotificationPluginLogConfigRef()->setDebugEnabled(true);
  ZuvioAccountsNotificationPluginLogConfigOversizeRef()->setDebugEnabled(true);
  // With the plug-in registered, the store's saves and removals reach it as they would in use,
  // without direct calls from the test.
  accountStore->addNotificationPlugin(plugin);
  // Shares its DSID, altDSID and username with the store account below, so the later username
  // change has an account to be carried over to.
  accountStore->insertAccount(makeAccount({.identifier = "kelm", .type = accounts::kAccountTypeKelm,
                                           .dsid = 555000111, .altDSID = "ALT-SECRET", .username = "first@mail"}));
  auto account = makeAccount({.identifier = "store-1", .active = true, .storefront = "STOREFRONT-X",
                              .dsid = 555000111, .altDSID = "ALT-SECRET", .username = "first@mail"});
  accountStore->saveVerifiedAccount_withCompletionHandler(account, nullptr);
  // Lets the queued work finish before the next step, so that each change is handled against a
  // settled store.
  env.runUntilIdle();
  auto kelm = accountStore->accountWithIdentifier("kelm");
  kelm->setUsername("second@mail");
  accountStore->saveVerifiedAccount_withCompletionHandler(kelm, nullptr);
  env.runUntilIdle();
  auto stored = accountStore->accountWithIdentifier("store-1");
  stored->setActive(false);
  accountStore->saveVerifiedAccount_withCompletionHandler(stored, nullptr);
  env.runUntilIdle();
  accountStore->removeAccount_withCompletionHandler(stored, nullptr);
  env.runUntilIdle();
  ZuvioAccountsNotificationPluginLogConfigOversizeRef()->setDebugEnabled(false);

  // These three checks show that the scenario really logged something; without them the search
  // below could pass on an empty log.
  EXPECT_TRUE(logs.contains("Updating the Zuvio account's username."));
  EXPECT_TRUE(logs.contains("The account was set to inactive."));
  EXPECT_GT(logs.records().size(), 20u);
  for (const auto& line : logs.lines()) {
    // Includes the username from before the change and the one after it, since both pass through
    // the plug-in.
    for (const char* secret : {"first@mail", "second@mail", "555000111", "ALT-SECRET", "STOREFRONT-X"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // The description leaves the account type and the backing identifier readable and hashes the
  // rest. The username is the new one, as kelm was changed above.
  EXPECT_EQ(Plugin::_hashedDescriptionForAccount(kelm),
            "<accountType = com.orvix.account.Kelm | altDSID = " + store::hashForLog("ALT-SECRET") +
                " | DSID = " + store::hashForLog("555000111") + " | username = " +
                store::hashForLog("second@mail") + " | backingIdentifier = kelm>");
}

TEST_F(PluginTest, FileLogGetsTheSameLineWithoutPrivacyMarkers) {
  // Every marker goes, also inside brackets, while the format specifiers stay, so the arguments
  // still line up.
  EXPECT_EQ(zuq::formatWithoutPublic("%{public}@: [%{public}@] x %@"), "%@: [%@] x %@");
  // File logging is switched on for the plug-in's own configuration only, which is why a single
  // category is expected below.
  ZuvioAccountsNotificationPluginLogConfigRef()->setLogsToDisk(true);
  didChange(makeAccount({.identifier = "a"}), 1, nullptr);
  auto lines = storeServices.fileLogLines();
  ASSERT_FALSE(lines.empty());
  bool found = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.category, "plugins.notification");
    // Compares the finished text for equality, so a leftover marker or an unfilled specifier would
    // make it fail.
    if (l.text == "ZuvioAccountsNotificationPlugin: [LK1] Processing the change.") found = true;
  }
  EXPECT_TRUE(found);
  // Storefront lines go to the system log only.
  for (const auto& l : lines) EXPECT_EQ(l.text.find("storefront ID"), std::string::npos);
}

// The first check compares addresses, not contents: repeated calls must return the same object.
TEST(ZuvioLogConfigTest, SharedCopiesOfTheAccountsConfiguration) {
  EXPECT_EQ(ZuvioAccountsNotificationPluginLogConfig(), ZuvioAccountsNotificationPluginLogConfig());
  EXPECT_EQ(ZuvioAccountsNotificationPluginLogConfig()->category(), "plugins.notification");
  EXPECT_EQ(ZuvioAccountsNotificationPluginLogConfigOversize()->category(), "plugins.notification-oversize");
  // The copy changes the category only; the subsystem stays that of the shared accounts
  // configuration.
  EXPECT_EQ(ZuvioAccountsNotificationPluginLogConfig()->subsystem(),
            store::sharedAccountsLogConfig()->subsystem());
}

// Loads the built bundle the way a host would, so it checks what the binary exports and not what
// the headers declare.
TEST(ZuvioBundleTest, LoadsAndExportsItsNames) {
  platform::ErrorRef error;
  auto loaded = accounts::LoadedPlugin::load(ZUVIO_PLUGIN_PATH, &error);
  ASSERT_TRUE(loaded) << (error ? error->description() : "");
  EXPECT_EQ(loaded->principalClassName(), "ZuvioAccountsNotificationPlugin");
  // Needed before the calls on the instance at the end of this test.
  ASSERT_TRUE(loaded->instance());
  for (const char* name : {"kBagKeyAccountFlags", "kBagKeyTrustedDomains", "kBagKeyOrvixMusicDeviceOfferDeepLink",
                           "kBagKeyNuvariDeviceOfferDeepLink", "ZuvioAccountsNotificationPluginLogConfig",
                           "ZuvioAccountsNotificationPluginLogConfigOversize"}) {
    EXPECT_TRUE(loaded->symbol(name)) << name;
  }
  // The symbol's address is that of the pointer variable, not of the text, so one more dereference
  // is needed to reach the string.
  auto key = static_cast<const char* const*>(loaded->symbol("kBagKeyAccountFlags"));
  ASSERT_TRUE(key);
  EXPECT_STREQ(*key, "account-flags");
  // Nothing of its own platform copy is visible.
  EXPECT_FALSE(loaded->symbol("_ZN8platform6format"));
  // C++ functions have mangled names; this one belongs to the plug-in class and must stay internal
  // to the bundle, unlike the extern "C" names above.
  EXPECT_FALSE(loaded->symbol("_ZN31ZuvioAccountsNotificationPlugin4initEv"));

  // The instance answers through the daemon's interface.
  auto store = accounts::sim::SimulatedAccountStore::create();
  auto cloud = makeAccount({.identifier = "c", .type = accounts::kAccountTypeNuvari});
  // An added account of this type needs no work before the save, so the answer is false.
  EXPECT_FALSE(loaded->instance()->account_willChangeWithType_inStore_oldAccount(cloud, 1, store, nullptr));
  EXPECT_TRUE(loaded->instance()->canSaveAccount_inStore(cloud, store));
  // The loader can tell that the plug-in does not provide this optional method, so it need not be
  // called.
  EXPECT_FALSE(loaded->instance()->implements_canRemoveAccount_inStore());

  // A path that does not exist gives no plug-in and fills in the error instead of throwing.
  EXPECT_FALSE(accounts::LoadedPlugin::load("/nonexistent/bundle.so", &error));
  EXPECT_TRUE(error && error->is(accounts::kErrorDomain, accounts::kErrorPluginNotLoadable));
}

}  // namespace
}  // namespace zuq_test
