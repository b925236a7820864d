// The built bundle loaded into this process as the accounts daemon loads it: its changes
// reach this process's accounts store, notifications and preferences, because bundle and
// host share one platform library.
#include "plugins/store-accounts/tests/fixture.h"

#include "platform/accounts/plugin_loader.h"

namespace zuq_test {
namespace {

class LoadedPluginTest : public PluginTest {
 protected:
  void SetUp() override {
    platform::ErrorRef error;
    loaded = accounts::LoadedPlugin::load(ZUVIO_PLUGIN_PATH, &error);
    ASSERT_TRUE(loaded) << (error ? error->description() : "");
    accountStore->addNotificationPlugin(loaded->instance());
  }
  std::shared_ptr<accounts::LoadedPlugin> loaded;
};

TEST_F(LoadedPluginTest, AddedActiveStoreAccountIsAnnouncedInTheLoadingProcess) {
  accountStore->saveVerifiedAccount_withCompletionHandler(
      makeAccount({.identifier = "a", .active = true, .storefront = "S"}), nullptr);
  env.runUntilIdle();

  auto names = posted();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), activeAccountChangePosts());
  EXPECT_EQ(pref(store::kPreferenceDomain, ZuvioAccountsNotificationPlugin::kActiveStorefrontIdentifierKey),
            Value("S"));
  // The local account the bundle made is in this process's store, and its log lines in
  // this process's log.
  EXPECT_TRUE(accountStore->accountWithIdentifier(store::kLocalAccountBackingIdentifier));
  EXPECT_TRUE(logs.contains("There's no local account. We'll create one."));
}

TEST_F(LoadedPluginTest, SaveCheckRemovesTheInactiveDuplicateFromTheHostStore) {
  accountStore->insertAccount(makeAccount({.identifier = "old", .dsid = 7}));
  EXPECT_TRUE(loaded->instance()->canSaveAccount_inStore(makeAccount({.identifier = "new", .active = true, .dsid = 7}),
                                                         storeRef()));
  env.runUntilIdle();
  EXPECT_FALSE(accountStore->accountWithIdentifier("old"));
}

}  // namespace
}  // namespace zuq_test
