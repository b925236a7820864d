// Account change processing: activation, sign-out on deactivation, deletion resets,
// identity username changes, cloud sign-in and the privacy-acknowledgement merge.
#include "plugins/store-accounts/tests/fixture.h"

namespace zuq_test {
namespace {

using Plugin = ZuvioAccountsNotificationPlugin;

// The accounts are put into the store directly, which runs no plug-in hook because the fixture
// does not register the plug-in. Only the didChange call below can therefore have deactivated
// anything. The three existing accounts cover the cases: active of the same type, already
// inactive, and active of the sandbox type.
TEST_F(PluginTest, ActiveAdditionDeactivatesOtherActiveAccountsOfItsTypeOnly) {
  accountStore->insertAccount(makeAccount({.identifier = "other", .active = true, .username = "bob"}));
  accountStore->insertAccount(makeAccount({.identifier = "idle", .active = false}));
  accountStore->insertAccount(makeAccount(
      {.identifier = "sandbox", .type = accounts::kAccountTypeZuvioStoreSandbox, .active = true}));
  auto account = makeAccount({.identifier = "new", .active = true, .storefront = "S"});
  accountStore->insertAccount(account);
  // Type 1 is an addition, so there is no old account to pass. The first processed change of a
  // test logs under the key LK1.
  didChange(account, 1, nullptr);

  EXPECT_FALSE(accountStore->accountWithIdentifier("other")->isActive());
  EXPECT_TRUE(accountStore->accountWithIdentifier("sandbox")->isActive());
  EXPECT_TRUE(logs.contains("[LK1] The account was added with its active flag set to YES."));
  EXPECT_TRUE(logs.contains("[LK1] Deactivating " + store::hashForLog("bob") + "."));
  EXPECT_FALSE(logs.contains("bob"));
  // Saves are counted by name instead of comparing the whole list, since an active account with a
  // storefront can also lead to requests for the local account. "idle" must not be saved at all,
  // as it was inactive already.
  auto requests = accountStore->requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "save other"), 1);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "save idle"), 0);
}

TEST_F(PluginTest, InactiveAdditionOnlyLogsItsStorefront) {
  accountStore->insertAccount(makeAccount({.identifier = "other", .active = true}));
  auto account = makeAccount({.identifier = "new", .storefront = "143441-1"});
  // The new account is only passed to the hook and never inserted. An empty request list then
  // shows that an inactive addition neither saves anything nor touches the active "other".
  didChange(account, 1, nullptr);
  EXPECT_TRUE(logs.contains("[LK1] The new account's storefront ID is " + store::hashForLog("143441-1") + "."));
  EXPECT_FALSE(logs.contains("143441-1"));
  EXPECT_TRUE(accountStore->requests().empty());
}

TEST_F(PluginTest, DeactivationSignsOutThenSavesWithoutCredential) {
  // The credential and the authenticated flag are both set so that the saved account can be
  // checked for having neither.
  auto old = makeAccount({.identifier = "a", .active = true, .storefront = "S", .dsid = 42});
  old->setCredential("secret-token");
  old->setAuthenticated(true);

  auto requests = deactivate(old);
  // This has to stop the test on an empty list, because front() on an empty vector is undefined.
  // Only the first call is fixed: the sign-out, tagged with the same log key as the change.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "logout a [LK1]");
  auto saved = accountStore->savedAccounts();
  // Exactly one save is expected, and the assertion also guards the index 0 used below.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]->identifier(), "a");
  EXPECT_FALSE(saved[0]->credential().has_value());
  EXPECT_FALSE(saved[0]->isAuthenticated());
  EXPECT_TRUE(logs.contains("[LK1] The account was set to inactive."));
  EXPECT_FALSE(logs.contains("secret-token"));
}

TEST_F(PluginTest, StorefrontChangeOfModifiedAccountIsLoggedHashed) {
  auto old = makeAccount({.identifier = "a", .storefront = "S1"});
  auto account = makeAccount({.identifier = "a", .storefront = "S2"});
  // Type 2 is a modification and carries both states. The storefront message comes from comparing
  // them, and both values have to appear as hashes.
  didChange(account, 2, old);
  EXPECT_TRUE(logs.contains("[LK1] The account's storefront ID changed from " + store::hashForLog("S1") +
                            " to " + store::hashForLog("S2") + "."));
}

// Neither account has a storefront, so the local account is not updated and the request list can
// be compared whole. A second "save a" would be a retry and would fail the test.
TEST_F(PluginTest, FailedSaveIsLoggedAndNotRetried) {
  auto old = makeAccount({.identifier = "a", .active = true});
  auto account = makeAccount({.identifier = "a", .active = false});
  // The failure is tied to the identifier "a". The log shows the error as its domain and code
  // joined by a colon.
  accountStore->setSaveError("a", platform::Error::make("com.orvix.accounts", 5));
  didChange(account, 2, old);
  EXPECT_TRUE(logs.contains("[LK1] Failed to save the account. error = com.orvix.accounts:5"));
  EXPECT_EQ(accountStore->requests(), std::vector<std::string>{"save a"});
}

// The save helper is static and is called here without going through a change, so the log key is
// whatever the test passes: "K" first, then none, which prints as (null).
TEST_F(PluginTest, NilSaveIsLoggedWithStackOnlyUnderDebug) {
  Plugin::_saveAccount_inStore_logKey(nullptr, storeRef(), std::string("K"));
  EXPECT_EQ(logs.count("[K] Someone is attempting to save a nil account."), 1u);
  // The debug flag belongs to the process-wide log configuration, not to this test. The fixture's
  // destructor switches it off again for the tests that follow.
  ZuvioAccountsNotificationPluginLogConfigRef()->setDebugEnabled(true);
  // Clearing drops the line from the first call, so the single line asserted below must come from
  // the second.
  logs.clear();
  Plugin::_saveAccount_inStore_logKey(nullptr, storeRef(), std::nullopt);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[(null)] Someone is attempting to save a nil account. "), std::string::npos);
  EXPECT_GT(lines[0].size(), std::string("Someone is attempting to save a nil account. ").size() + 40);
}

// The wishlist call depends on 42 being among the wishlist account IDs set here. With the account
// inactive, the exact list also proves that no logout precedes the cookie reset.
TEST_F(PluginTest, DeletionOfInactiveAccountResetsWithoutSignOut) {
  storeServices.setWishlistAccountIDs({42});
  auto old = makeAccount({.identifier = "a", .storefront = "S", .dsid = 42});
  // A deletion is type 3 with no new account, so everything the plug-in needs, such as the DSID
  // 42, must come from the old one.
  didChange(nullptr, 3, old);
  EXPECT_EQ(storeServices.calls(),
            (std::vector<std::string>{"cookies a [LK1]", "subscriptionStatus 42", "wishlist delete 42"}));
  EXPECT_FALSE(logs.contains("Signing out of it before removing it."));
  // The local-storefront update is not run for deletions.
  EXPECT_FALSE(logs.contains("local account's storefront"));
}

TEST_F(PluginTest, DeletionOfActiveAccountSignsOutFirst) {
  auto old = makeAccount({.identifier = "a", .active = true, .storefront = "S", .dsid = 42});
  didChange(nullptr, 3, old);
  auto requests = storeServices.calls();
  // Three calls are the minimum for reading the first, the last and the one before it as separate
  // entries. Checking from both ends fixes the order, sign-out before the reset, and leaves open
  // what happens in between.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], "logout a [LK1]");
  EXPECT_EQ(requests[requests.size() - 2], "cookies a [LK1]");
  EXPECT_EQ(requests.back(), "subscriptionStatus 42");  // no wishlist for 42
  EXPECT_TRUE(logs.contains("The account being removed was active. Signing out of it before removing it."));
}

// The two accounts have different types and identifiers and are linked only by the shared altDSID
// "alt-1". The Kelm account itself is not in the store.
TEST_F(PluginTest, IdentityUsernameChangeReachesLinkedStoreAccount) {
  accountStore->insertAccount(
      makeAccount({.identifier = "store", .altDSID = "alt-1", .username = "old@example.org"}));
  auto old = makeAccount({.identifier = "kelm", .type = accounts::kAccountTypeKelm, .altDSID = "alt-1",
                          .username = "old@example.org"});
  // Working on a copy keeps the altDSID for the lookup and leaves the old account with its earlier
  // username, which is what makes the change detectable.
  auto account = old->copy();
  account->setUsername("new@example.org");
  didChange(account, 2, old);
  EXPECT_EQ(accountStore->accountWithIdentifier("store")->username(), "new@example.org");
  EXPECT_TRUE(logs.contains("[LK1] Updating the Zuvio account's username."));
  EXPECT_FALSE(logs.contains("new@example.org"));

  // Once more: the store account already has it.
  accountStore->clearRequests();
  // The old and new Kelm accounts still differ, so the plug-in gets as far as looking up the store
  // account. It finds the new username already there and saves nothing.
  didChange(account, 2, old);
  EXPECT_TRUE(logs.contains("The Zuvio account already as the updated username."));
  EXPECT_TRUE(accountStore->requests().empty());
}

TEST_F(PluginTest, IdentityUsernameChangeWithoutLinkedAccountOrWithoutChange) {
  auto old = makeAccount({.identifier = "kelm", .type = accounts::kAccountTypeKelm, .altDSID = "alt-9",
                          .username = "a@example.org"});
  // An equal copy stops at the username comparison, before any lookup of a linked account.
  didChange(old->copy(), 2, old);
  EXPECT_FALSE(logs.contains("The username of the Kelm account changed."));

  auto changed = old->copy();
  changed->setUsername(std::nullopt);  // a missing username counts as changed
  didChange(changed, 2, old);
  EXPECT_TRUE(logs.contains("There's no corresponding Zuvio account. We can ignore this change."));
  EXPECT_TRUE(accountStore->requests().empty());
}

TEST_F(PluginTest, CloudAdditionAuthenticatesWithTheStore) {
  // The cloud account is of the Nuvari type and is not inserted into the store; the hook works
  // from the object it is given.
  auto cloud = makeAccount({.identifier = "cloud", .type = accounts::kAccountTypeNuvari});
  didChange(cloud, 1, nullptr);
  // The request must show no dialogs and no right to activate an account, so a background sign-in
  // cannot prompt the user or change which account is active.
  EXPECT_EQ(media.requests(),
            std::vector<std::string>{"authenticate cloud dialogs=NO type=1 canActivate=NO [LK1]"});
  EXPECT_TRUE(logs.contains("ZuvioAccountsNotificationPlugin: [LK1] Successfully authenticated the Nuvari account with Zuvio."));

  // The error carries a user name in its extra information to prove that the log prints only the
  // domain and code, here com.orvix.MediaServices:7.
  media.setAuthenticationError(platform::Error::make("com.orvix.MediaServices", 7,
                                                     {{Value("user"), Value("private@example.org")}}));
  // The second change in the same test gets its own key, LK2, which keeps its log lines apart from
  // those of the first.
  didChange(cloud, 1, nullptr);
  EXPECT_TRUE(logs.contains("[LK2] Failed to authenticate the Nuvari account with Zuvio. error = com.orvix.MediaServices:7"));
  EXPECT_FALSE(logs.contains("private@example.org"));
  // Cloud changes post nothing.
  EXPECT_TRUE(posted().empty());
}

// The merge is a static function of two dictionaries, so this test needs neither the fixture nor a
// plug-in.
TEST(ZuvioMergeTest, KeepsTheLargerValuePerKey) {
  auto dict = [](std::initializer_list<std::pair<const char*, Value>> entries) {
    Value::Dictionary d;
    for (const auto& [k, v] : entries) d[Value(k)] = v;
    return Value(d);
  };
  struct Case {
    const char* name;
    // An unset optional stands for a missing dictionary and is passed to the merge as a null
    // pointer.
    std::optional<Value> first, second;
    Value expected;
  };
  // In the first case "a" is 2 against 3 and becomes 3, while "b" exists only in the first
  // dictionary and stays 1. In the tie both sides hold 2 and the first side's int32_t is expected.
  // In the third case the string "9" does not replace the number 2, and the boolean under the new
  // key "c" is not added.
  const Case cases[] = {
      {"larger wins", dict({{"a", Value(uint64_t{2})}, {"b", Value(uint64_t{1})}}),
       dict({{"a", Value(uint64_t{3})}}), dict({{"a", Value(uint64_t{3})}, {"b", Value(uint64_t{1})}})},
      {"tie keeps first", dict({{"a", Value(int32_t{2})}}), dict({{"a", Value(uint64_t{2})}}),
       dict({{"a", Value(int32_t{2})}})},
      {"non-number skipped", dict({{"a", Value(uint64_t{2})}}), dict({{"a", Value("9")}, {"c", Value(true)}}),
       dict({{"a", Value(uint64_t{2})}})},
      {"no first", std::nullopt, dict({{"a", Value(uint64_t{1})}}), dict({{"a", Value(uint64_t{1})}})},
      {"no second", dict({{"a", Value(uint64_t{1})}}), std::nullopt, dict({{"a", Value(uint64_t{1})}})},
  };
  for (const auto& c : cases) {
    auto merged = Plugin::_mergePrivacyAcknowledgementDictionary_withDictionary(
        c.first ? &*c.first : nullptr, c.second ? &*c.second : nullptr);
    EXPECT_EQ(Value(merged), c.expected) << c.name;
  }
}

class MergeTest : public PluginTest {
 protected:
  // Builds an acknowledgement dictionary with "a" and, when given, "b". Passing nullopt leaves the
  // key out entirely, which is different from storing a zero.
  static Value ack(uint64_t a, std::optional<uint64_t> b) {
    Value::Dictionary d;
    d[Value("a")] = Value(a);
    if (b) d[Value("b")] = Value(*b);
    return Value(d);
  }
};

// The local account holds a=2, b=1 and the new account a=3. The larger value per key gives a=3,
// b=1.
TEST_F(MergeTest, ActivationMergesLocalAcknowledgementOnce) {
  storeServices.setBag(Value::Dictionary{{Value(store::kBagKeyPrivacyAcknowledgementURL),
                                          Value("https://store.example/privacy")}});
  auto local = makeAccount({.identifier = store::kLocalAccountBackingIdentifier});
  local->setAccountProperty_forKey(ack(2, 1), store::kPropertyPrivacyAcknowledgement);
  accountStore->insertAccount(local);
  auto account = makeAccount({.identifier = "a", .active = true});
  account->setAccountProperty_forKey(ack(3, std::nullopt), store::kPropertyPrivacyAcknowledgement);

  // The will-change hook runs before the account is stored and alters the very object passed in,
  // which is why the merged value is read from that object below.
  plugin->account_willChangeWithType_inStore_oldAccount(account, 1, storeRef(), nullptr);
  env.runUntilIdle();
  EXPECT_EQ(*account->accountPropertyForKey(store::kPropertyPrivacyAcknowledgement), ack(3, 1));
  // The local account is fetched again so that the check sees what was stored. Its merged flag is
  // what keeps the merge from running a second time.
  auto storedLocal = accountStore->accountWithIdentifier(store::kLocalAccountBackingIdentifier);
  EXPECT_EQ(*storedLocal->accountPropertyForKey(store::kPropertyMergedPrivacyAcknowledgement), Value(true));
  auto requests = storeServices.calls();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "privacySync a https://store.example/privacy"),
            requests.end());

  // Both recorders are emptied so that anything found below was caused by the second activation
  // alone.
  storeServices.clearRecords();
  accountStore->clearRequests();
  // This account has no acknowledgement of its own, so a repeated merge would have something to
  // copy. The flag on the local account prevents it.
  auto second = makeAccount({.identifier = "b", .active = true});
  plugin->account_willChangeWithType_inStore_oldAccount(second, 1, storeRef(), nullptr);
  env.runUntilIdle();
  EXPECT_TRUE(storeServices.calls().empty());
  EXPECT_TRUE(accountStore->requests().empty());
}

TEST_F(MergeTest, WithoutLocalAccountTheNilSaveIsLoggedAndTheMergeStartsEmpty) {
  auto account = makeAccount({.identifier = "a", .active = true});
  account->setAccountProperty_forKey(ack(3, std::nullopt), store::kPropertyPrivacyAcknowledgement);
  // The result is true although nothing changed: it tells that the merge ran. Marking the absent
  // local account as merged is what produces the nil save, and the merged dictionary equals the
  // a=3 the account already had.
  EXPECT_TRUE(plugin->_mergePrivacyAcknowledgementUsingAccount_store(account, storeRef()));
  EXPECT_TRUE(logs.contains("Someone is attempting to save a nil account."));
  // Nothing new to merge: no save of the account and no sync.
  EXPECT_TRUE(accountStore->requests().empty());
  EXPECT_TRUE(storeServices.calls().empty());
}

TEST_F(MergeTest, WithoutPrivacyURLTheSyncIsSkippedWithAnError) {
  // The bag has the key, but its value is no usable URL, so the sync fails at that point and not
  // for want of an entry.
  storeServices.setBag(Value::Dictionary{{Value(store::kBagKeyPrivacyAcknowledgementURL), Value("not a url")}});
  auto local = makeAccount({.identifier = store::kLocalAccountBackingIdentifier});
  local->setAccountProperty_forKey(ack(1, 1), store::kPropertyPrivacyAcknowledgement);
  accountStore->insertAccount(local);
  auto account = makeAccount({.identifier = "a", .active = true});
  plugin->_mergePrivacyAcknowledgementUsingAccount_store(account, storeRef());
  env.runUntilIdle();
  EXPECT_TRUE(logs.contains("couldn't determine the privacy acknowledgement URL."));
  // The missing URL stops only the sync. The local values a=1, b=1 have still been merged into the
  // account.
  EXPECT_EQ(*account->accountPropertyForKey(store::kPropertyPrivacyAcknowledgement), ack(1, 1));
}

TEST_F(MergeTest, LocalAndSandboxAccountsAreNotMerged) {
  // The local account is the source of the merge and is refused as its target by identifier, even
  // though it is active and of the store type.
  auto local = makeAccount({.identifier = store::kLocalAccountBackingIdentifier, .active = true});
  EXPECT_FALSE(plugin->_mergePrivacyAcknowledgementUsingAccount_store(local, storeRef()));
  auto sandbox = makeAccount({.identifier = "s", .type = accounts::kAccountTypeZuvioStoreSandbox, .active = true});
  // The sandbox account is passed over because of its type, even with the sandbox account UI
  // enabled.
  storeServices.setSandboxAccountUIEnabled(true);
  plugin->account_willChangeWithType_inStore_oldAccount(sandbox, 1, storeRef(), nullptr);
  EXPECT_FALSE(logs.contains("Performing a one-way merge"));
}

}  // namespace
}  // namespace zuq_test
