// The in-memory account store: reads are copies, and every save and removal runs the
// daemon's plug-in sequence.
#include <gtest/gtest.h>

#include "platform/accounts/account_store.h"
#include "platform/accounts/plugin_loader.h"
#include "platform/accounts/sim/simulated_account_store.h"
#include "platform/testing/task_environment.h"

namespace platform::accounts {
namespace {

// Writes each callback down as one line, so a test can compare the whole plug-in sequence, order
// included, with a single list. The store holds it through a shared pointer, and the test keeps
// its own to change allowSave between saves.
class RecordingPlugin : public NotificationPlugin {
 public:
  bool account_willChangeWithType_inStore_oldAccount(const AccountRef& account, int type,
                                                     const AccountStoreRef&,
                                                     const AccountRef& old) override {
    calls.push_back("will " + std::to_string(type) + " " + account->identifier() + (old ? " old" : ""));
    // Changes the account during the "will" step, so the test can see whether a plug-in's edit
    // reaches the stored record.
    account->setAccountDescription("touched");
    return false;
  }
  bool canSaveAccount_inStore(const AccountRef& account, const AccountStoreRef&) override {
    calls.push_back("can " + account->identifier());
    return allowSave;
  }
  void account_didChangeWithType_inStore_oldAccount(const AccountRef& account, int type,
                                                    const AccountStoreRef&,
                                                    const AccountRef& old) override {
    // After a removal there is no new account, only the old one, hence the null check: removing
    // "a" gives "did 3 (null) old=a".
    calls.push_back("did " + std::to_string(type) + " " + (account ? account->identifier() : "(null)") +
                    (old ? " old=" + old->identifier() : ""));
  }
  std::vector<std::string> calls;
  bool allowSave = true;
};

AccountRef storeAccount(const char* id) {
  return Account::create(std::make_shared<AccountType>(kAccountTypeZuvioStore), id);
}

// Walks one account through add, update, refused update, removal and a second removal, and checks
// both what the plug-in saw and what each caller was told.
TEST(AccountStoreTest, SaveAndRemoveRunThePluginSequence) {
  testing::TaskEnvironment env;
  auto store = InMemoryAccountStore::create("com.orvix.client");
  auto plugin = std::make_shared<RecordingPlugin>();
  store->addNotificationPlugin(plugin);
  std::vector<std::string> results;
  auto record = [&](bool ok, const ErrorRef& error) {
    // The error is read only when ok is false, so each failure has to carry one.
    results.push_back(ok ? "ok" : error->safeDescription());
  };

  auto account = storeAccount("a");
  store->saveVerifiedAccount_withCompletionHandler(account, record);
  EXPECT_TRUE(results.empty());  // completions never run inside the call
  env.runUntilIdle();
  auto stored = store->accountWithIdentifier("a");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->accountDescription(), "touched");
  // A saved record comes back with no pending changes, although both the caller and the plug-in
  // set things up before the save.
  EXPECT_TRUE(stored->dirtyProperties().empty());
  stored->setActive(true);
  EXPECT_FALSE(store->accountWithIdentifier("a")->isActive());  // a copy

  store->saveVerifiedAccount_withCompletionHandler(stored, record);
  // The save above has already asked the plug-in by now: it is still accepted, and only the next
  // one is refused. So the plug-in runs inside the call, and just the completions wait for the
  // environment.
  plugin->allowSave = false;
  store->saveVerifiedAccount_withCompletionHandler(stored, record);
  store->removeAccount_withCompletionHandler(stored, record);
  // The account is already gone here, so this removal fails and adds no plug-in call.
  store->removeAccount_withCompletionHandler(stored, record);
  env.runUntilIdle();
  // Type 1 is a first save, with no old account; 2 is a save over an existing one; 4 follows a
  // refused save; 3 is a removal, which goes straight to "did" without "will" or "can".
  EXPECT_EQ(plugin->calls,
            (std::vector<std::string>{"will 1 a", "can a", "did 1 a", "will 2 a old", "can a",
                                      "did 2 a old=a", "will 2 a old", "can a", "did 4 a old=a",
                                      "did 3 (null) old=a"}));
  // Results come in call order: the refused save gives code 2, the removal of an absent account
  // code 1.
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "com.orvix.accounts:2", "ok",
                                               "com.orvix.accounts:1"}));
  EXPECT_FALSE(store->accountWithIdentifier("a"));
  EXPECT_EQ(store->clientBundleID(), "com.orvix.client");
}

TEST(AccountStoreTest, TypesAndListsKnowOnlyTheDaemonsTypes) {
  auto store = InMemoryAccountStore::create();
  EXPECT_FALSE(store->accountTypeWithAccountTypeIdentifier("com.orvix.account.Unknown"));
  auto type = store->accountTypeWithAccountTypeIdentifier(kAccountTypeZuvioStoreSandbox);
  ASSERT_TRUE(type);
  // A known type without accounts gives an empty list, while the unknown type "x" below gives no
  // list at all. Callers have to tell the two apart before they dereference.
  EXPECT_EQ(store->accountsWithAccountType(type)->size(), 0u);
  EXPECT_FALSE(store->accountsWithAccountType(std::make_shared<AccountType>("x")));
  // One account of each type goes in, so the single result shows that the list is filtered by
  // type.
  store->insertAccount(storeAccount("a"));
  store->insertAccount(Account::create(type, "s"));
  auto sandbox = store->accountsWithAccountType(type);
  ASSERT_EQ(sandbox->size(), 1u);
  EXPECT_EQ((*sandbox)[0]->identifier(), "s");
}

// Uses one scripted failure, one plain save and one removal of an account that was never stored,
// all completed by a single run of the environment.
TEST(AccountStoreTest, SimulationRecordsAndFailsWhatItIsTold) {
  testing::TaskEnvironment env;
  auto store = sim::SimulatedAccountStore::create();
  store->setSaveError("a", Error::make("test", 1));
  std::vector<bool> results;
  store->saveVerifiedAccount_withCompletionHandler(storeAccount("a"),
                                                   [&](bool ok, const ErrorRef&) { results.push_back(ok); });
  store->saveVerifiedAccount_withCompletionHandler(storeAccount("b"),
                                                   [&](bool ok, const ErrorRef&) { results.push_back(ok); });
  store->removeAccount_withCompletionHandler(storeAccount("zz"),
                                             [&](bool ok, const ErrorRef&) { results.push_back(ok); });
  env.runUntilIdle();
  // Requests are recorded whatever their outcome: "save a" and "remove zz" both fail and are still
  // listed.
  EXPECT_EQ(store->requests(), (std::vector<std::string>{"save a", "save b", "remove zz"}));
  EXPECT_EQ(results, (std::vector<bool>{false, true, false}));
  // A scripted save error also keeps the account out of the store, rather than only changing what
  // the completion hears.
  EXPECT_FALSE(store->accountWithIdentifier("a"));
  EXPECT_TRUE(store->accountWithIdentifier("b"));
}

TEST(AccountTest, DirtySetAndAttributes) {
  auto account = storeAccount("a");
  account->setUsername("u");
  account->setAccountProperty_forKey(Value(1), "k");
  // Setting key "k" marks "accountProperties" as a whole, not the key. The type and identifier
  // given at creation do not count as changes.
  EXPECT_EQ(account->dirtyProperties(), (std::set<std::string>{"username", "accountProperties"}));
  EXPECT_EQ(account->attributeForName("username"), Value("u"));
  // An attribute that exists but was never set and a name that does not exist both give nullopt,
  // so the answer cannot tell them apart.
  EXPECT_EQ(account->attributeForName("accountDescription"), std::nullopt);
  EXPECT_EQ(account->attributeForName("noSuchAttribute"), std::nullopt);
  account->setCredential("secret");
  // Descriptions tend to end up in logs, so neither the credential nor a closing username may show
  // in the text.
  EXPECT_EQ(account->description().find("secret"), std::string::npos);
  EXPECT_EQ(account->description().find("u>"), std::string::npos);
}

TEST(PluginLoaderTest, RefusesFilesThatAreNoBundles) {
  ErrorRef error;
  EXPECT_FALSE(LoadedPlugin::load("/nonexistent.so", &error));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(kErrorDomain, kErrorPluginNotLoadable));
  // A real library without the entry point.
  EXPECT_FALSE(LoadedPlugin::load("libm.so.6", &error));
  // The same error variable serves both loads, so the code checked next shows that the second
  // failure replaced the first.
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->is(kErrorDomain, kErrorPluginEntryMissing));
}

}  // namespace
}  // namespace platform::accounts
