// Notifications after each processed store-account change, the remembered storefront and
// the local account's storefront.
#include "plugins/store-accounts/tests/fixture.h"

namespace zuq_test {
namespace {

using Plugin = ZuvioAccountsNotificationPlugin;

// Unlike the plain fixture, this one registers the plug-in with the account store, so a save runs
// its hooks as part of the store's own processing. Calling didChange still works and skips the
// store.
class NotificationTest : public PluginTest {
 protected:
  NotificationTest() { accountStore->addNotificationPlugin(plugin); }

  void save(const AccountRef& account) {
    accountStore->saveVerifiedAccount_withCompletionHandler(account, nullptr);
    env.runUntilIdle();
  }
  // Reads the storefront the plug-in last wrote to the preferences; nullopt means that none has
  // been remembered yet.
  std::optional<Value> remembered() {
    return pref(store::kPreferenceDomain, Plugin::kActiveStorefrontIdentifierKey);
  }
  // The names posted since the last call.
  std::vector<std::string> newPosts() {
    // The posted list grows for the whole test, and seen marks how much of it was already
    // returned. After five posts the first call returns five names and sets seen to 5, so the next
    // starts at the sixth. The list must not be reset in between, or seen would point past its
    // end.
    auto all = posted();
    std::vector<std::string> fresh(all.begin() + seen, all.end());
    seen = all.size();
    return fresh;
  }
  size_t seen = 0;
};

TEST_F(NotificationTest, FirstActiveAccountAnnouncesEverythingAndSeedsTheLocalAccount) {
  save(makeAccount({.identifier = "a", .active = true, .storefront = "S"}));
  auto names = newPosts();
  // The account's own change, then the local account the plug-in created for it.
  ASSERT_GE(names.size(), 4u);
  // Only the first four names are compared, because creating the local account triggers a change
  // of its own that posts more.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), activeAccountChangePosts());
  // The local account receives the same storefront, S, so its creation must not announce the
  // storefront again.
  EXPECT_EQ(std::count(names.begin(), names.end(), store::kStorefrontChangedNotification), 1);
  EXPECT_EQ(remembered(), Value("S"));
  // A second preferences store over the same directory has nothing in memory, so finding S there
  // proves that it was written to disk.
  platform::PreferencesStore fresh(dir.preferencesDirectory());
  EXPECT_EQ(fresh.copyValue(store::kPreferenceDomain, Plugin::kActiveStorefrontIdentifierKey), Value("S"));

  auto local = accountStore->accountWithIdentifier(store::kLocalAccountBackingIdentifier);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->accountDescription(), "Local");
  // The local account only carries the storefront for times when no account is active, and so must
  // not become active itself.
  EXPECT_FALSE(local->isActive());
  EXPECT_EQ(local->accountType()->identifier(), accounts::kAccountTypeZuvioStore);
  EXPECT_EQ(*local->accountPropertyForKey(store::kPropertyStorefrontIdentifier), Value("S"));
  EXPECT_TRUE(logs.contains("There's no local account. We'll create one."));
  EXPECT_TRUE(logs.contains("oldStorefront = (null) | newStorefront = " + store::hashForLog("S")));

  // Saved again unchanged: the internal notification only.
  logs.clear();
  // The stored account is saved back without edits. The set of changed properties is then empty,
  // which holds back everything but the internal notification.
  save(accountStore->accountWithIdentifier("a"));
  EXPECT_EQ(newPosts(), std::vector<std::string>{kInternal});
  EXPECT_TRUE(logs.contains("because nothing on the account actually changed."));
  EXPECT_TRUE(logs.contains("The storefront didn't change."));
  EXPECT_TRUE(logs.contains("The local account's storefront doesn't need to be updated."));
}

// The plug-in keeps the storefront in the preferences store it was handed: one over
// another directory holds it, the process's store does not.
TEST_F(PluginTest, StorefrontGoesToThePreferencesStoreThePluginWasHanded) {
  auto handed = facilities;
  // Only the preferences are replaced; the other facilities stay those of the fixture. A value in
  // the wrong store can therefore come only from the plug-in ignoring what it was handed.
  handed.preferences = std::make_shared<platform::PreferencesStore>(dir.file("handed-prefs"));
  auto own = ZuvioAccountsNotificationPlugin::init(handed);
  // The fixture's own plug-in is not registered in this test, so it cannot react to the save and
  // write S to the process's preferences.
  accountStore->addNotificationPlugin(own);
  accountStore->saveVerifiedAccount_withCompletionHandler(
      makeAccount({.identifier = "a", .active = true, .storefront = "S"}), nullptr);
  env.runUntilIdle();
  EXPECT_EQ(handed.preferences->copyValue(store::kPreferenceDomain, Plugin::kActiveStorefrontIdentifierKey),
            Value("S"));
  platform::PreferencesStore written(dir.file("handed-prefs"));
  EXPECT_EQ(written.copyValue(store::kPreferenceDomain, Plugin::kActiveStorefrontIdentifierKey), Value("S"));
  // The fixture's directory must hold no value at all, not merely a different one.
  EXPECT_EQ(pref(store::kPreferenceDomain, Plugin::kActiveStorefrontIdentifierKey), std::nullopt);
}

// Saving "a" as active also created the local account with storefront S. After the deactivation
// the fallback yields S again, which equals the remembered value, so no storefront change is
// posted.
TEST_F(NotificationTest, DeactivationFallsBackToTheLocalStorefront) {
  save(makeAccount({.identifier = "a", .active = true, .storefront = "S"}));
  // The result is dropped on purpose: the call moves the marker past the posts of the activation.
  newPosts();
  auto account = accountStore->accountWithIdentifier("a");
  account->setActive(false);
  save(account);
  auto names = newPosts();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{kInternal, store::kAccountsChangedNotification,
                                      store::kActiveAccountChangedNotification}));
  EXPECT_EQ(std::count(names.begin(), names.end(), store::kStorefrontChangedNotification), 0);
  EXPECT_TRUE(logs.contains("The account isn't active. We'll use the storefront of the local account."));
}

TEST_F(NotificationTest, InactiveAccountStayingInactiveAnnouncesNoActivityOrStorefront) {
  // Inserting directly runs no hook, so the save below is the first change the plug-in sees. Only
  // the username differs, which is enough for the accounts-changed post but not for those about
  // the active account or storefront.
  accountStore->insertAccount(makeAccount({.identifier = "b", .storefront = "T"}));
  auto account = accountStore->accountWithIdentifier("b");
  account->setUsername("someone");
  save(account);
  EXPECT_EQ(newPosts(), (std::vector<std::string>{kInternal, store::kAccountsChangedNotification}));
  EXPECT_TRUE(logs.contains("The account isn't active or its active status didn't change."));
  // An inactive account does not pass its storefront T on, so no local account is created to hold
  // it.
  EXPECT_FALSE(accountStore->accountWithIdentifier(store::kLocalAccountBackingIdentifier));
}

TEST_F(NotificationTest, LocalAccountChangeWhileAnotherIsActiveAnnouncesNoStorefront) {
  accountStore->insertAccount(makeAccount({.identifier = "a", .active = true, .storefront = "S"}));
  auto local = makeAccount({.identifier = store::kLocalAccountBackingIdentifier, .storefront = "X"});
  // The hook is called by hand, so the local account is never in the store. The plug-in looks
  // there, finds "a" active and leaves the remembered storefront unset.
  didChange(local, 1, nullptr);
  EXPECT_TRUE(logs.contains("There's an active account. We don't need to send a storefront changed notification for the local account."));
  EXPECT_FALSE(remembered());

  // With no active account the local account's storefront is announced.
  accountStore->clearRequests();
  // Inserting the edited account under its old identifier leaves the store without an active
  // account, and it does so without running the hook.
  auto inactive = accountStore->accountWithIdentifier("a");
  inactive->setActive(false);
  accountStore->insertAccount(inactive);
  // The old account equals the new one, yet X is still remembered. The storefront decision
  // compares with the remembered value, which was unset, and not with the old account.
  didChange(local, 2, local->copy());
  EXPECT_EQ(remembered(), Value("X"));
}

TEST_F(NotificationTest, AccountWithoutStorefrontAndNoLocalAccountAnnouncesNothing) {
  // Both sources of a storefront are missing here: the account has none and no local account
  // exists. Each step must log its reason and stop, without posting or storing an empty value.
  didChange(makeAccount({.identifier = "a", .active = true}), 1, nullptr);
  EXPECT_TRUE(logs.contains("The account doesn't have a storefront. Falling back to using the storefront of the local account."));
  EXPECT_TRUE(logs.contains("We don't have a storefront. We won't send out a storefront changed notification."));
  EXPECT_TRUE(logs.contains("We can't update the local account's storefront because the changed account has no storefront."));
  auto names = posted();
  EXPECT_EQ(std::count(names.begin(), names.end(), store::kStorefrontChangedNotification), 0);
}

TEST_F(NotificationTest, DisabledAccountsChangedPostingKeepsTheOthers) {
  // The switch covers one notification name only. The active-account post for the same change must
  // still appear exactly once.
  storeServices.setChangeNotificationsDisabled(true);
  didChange(makeAccount({.identifier = "a", .active = true, .storefront = "S"}), 1, nullptr);
  auto names = posted();
  EXPECT_EQ(std::count(names.begin(), names.end(), store::kAccountsChangedNotification), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), store::kActiveAccountChangedNotification), 1);
  EXPECT_TRUE(logs.contains("Posting of com.orvix.zuviostored.accountschanged notifications is disabled."));
}

TEST(ZuvioChangedPropertiesTest, NamesWhatDiffers) {
  // The base has a storefront and a username but no DSID or altDSID. That is why the added-account
  // check at the end expects just those two plus the type and the active flag.
  auto base = makeAccount({.identifier = "a", .storefront = "S", .username = "u"});
  struct Case {
    const char* name;
    // Each edit is applied to a fresh copy of the base, so the cases do not build on one another.
    std::function<void(const AccountRef&)> change;
    std::set<std::string> expected;
  };
  // Cookies are left out of the comparison, so a change to them alone gives an empty set. Setting
  // a property to an empty Value removes it, and a removal counts as a difference just as a new
  // value does; the same holds for a username that is gone.
  const Case cases[] = {
      {"nothing", [](const AccountRef&) {}, {}},
      {"cookies only", [](const AccountRef& a) { a->setAccountProperty_forKey(Value("c"), store::kPropertyCookies); }, {}},
      {"storefront", [](const AccountRef& a) { a->setAccountProperty_forKey(Value("T"), store::kPropertyStorefrontIdentifier); },
       {store::kPropertyStorefrontIdentifier}},
      {"removed property", [](const AccountRef& a) { a->setAccountProperty_forKey(Value(), store::kPropertyStorefrontIdentifier); },
       {store::kPropertyStorefrontIdentifier}},
      {"active", [](const AccountRef& a) { a->setActive(true); }, {"active"}},
      {"username gone", [](const AccountRef& a) { a->setUsername(std::nullopt); }, {"username"}},
      {"type", [](const AccountRef& a) { a->setAccountType(std::make_shared<accounts::AccountType>(accounts::kAccountTypeZuvioStoreSandbox)); },
       {"accountType"}},
  };
  for (const auto& c : cases) {
    auto changed = base->copy();
    c.change(changed);
    EXPECT_EQ(Plugin::_changedPropertiesBetweenAccount_oldAccount(changed, base), c.expected) << c.name;
  }
  // An added account: everything it has is new.
  EXPECT_EQ(Plugin::_changedPropertiesBetweenAccount_oldAccount(base, nullptr),
            (std::set<std::string>{store::kPropertyStorefrontIdentifier, "accountType", "active", "username"}));
}

}  // namespace
}  // namespace zuq_test
