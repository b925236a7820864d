// Store-framework helpers: kinds, duplicates, hashing, bag URLs and log configurations.
#include <gtest/gtest.h>

#include "platform/accounts/account_store.h"
#include "platform/store/sim/simulated_store.h"
#include "platform/store/account.h"
#include "platform/store/bag.h"
#include "platform/store/log_config.h"
#include "platform/testing/task_environment.h"

namespace platform::store {
namespace {

using accounts::Account;
using accounts::AccountType;

// Builds an account of the given type and backing identifier. The DSID and username are set only
// when passed, so a test can leave either out, and the DSID may be a number or a string.
accounts::AccountRef make(const char* type, const char* id, std::optional<Value> dsid = std::nullopt,
                          std::optional<std::string> username = std::nullopt) {
  auto a = Account::create(std::make_shared<AccountType>(type), id);
  if (dsid) a->setAccountProperty_forKey(*dsid, kPropertyDSID);
  if (username) a->setUsername(*username);
  return a;
}

TEST(StoreKindsTest, ClassifiesRecords) {
  auto local = make(accounts::kAccountTypeZuvioStore, kLocalAccountBackingIdentifier);
  auto sandbox = make(accounts::kAccountTypeZuvioStoreSandbox, "s");
  EXPECT_TRUE(isStoreAccount(local) && isLocalAccount(local) && !isSandboxAccount(local));
  EXPECT_TRUE(isStoreAccount(sandbox) && isSandboxAccount(sandbox) && !isLocalAccount(sandbox));
  EXPECT_TRUE(isCloudAccount(make(accounts::kAccountTypeNuvari, "c")));
  EXPECT_TRUE(isIdentityAccount(make(accounts::kAccountTypeKelm, "k")));
  // The local identifier is not enough by itself: the account must also be of a store type.
  EXPECT_FALSE(isLocalAccount(make(accounts::kAccountTypeKelm, kLocalAccountBackingIdentifier)));
  // A null account is answered with false, so callers need not check first.
  EXPECT_FALSE(isStoreAccount(nullptr));
}

TEST(StoreKindsTest, DuplicatesShareAStoreIdentity) {
  const char* store = accounts::kAccountTypeZuvioStore;
  struct Case {
    accounts::AccountRef a, b;
    bool duplicate;
  };
  // In order: the number 7 and the string "7" are the same DSID; 7 and 8 differ; an equal backing
  // identifier means the same record, not a duplicate; without DSIDs, usernames match regardless
  // of case; a DSID on one side only rules out a match by name; and an equal DSID does not match
  // across these two account types.
  const Case cases[] = {
      {make(store, "1", Value(int64_t{7})), make(store, "2", Value("7")), true},
      {make(store, "1", Value(int64_t{7})), make(store, "2", Value(int64_t{8})), false},
      {make(store, "1", Value(int64_t{7})), make(store, "1", Value(int64_t{7})), false},
      {make(store, "1", std::nullopt, "Me@Mail"), make(store, "2", std::nullopt, "me@mail"), true},
      {make(store, "1", Value(int64_t{7}), "me"), make(store, "2", std::nullopt, "me"), false},
      {make(store, "1", Value(int64_t{7})), make(accounts::kAccountTypeKelm, "2", Value(int64_t{7})), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDuplicateAccount(c.a, c.b), c.duplicate);
}

TEST(StoreHashTest, OneWayAndStable) {
  EXPECT_EQ(hashForLog("user@mail"), hashForLog("user@mail"));
  EXPECT_NE(hashForLog("user@mail"), hashForLog("user@mail2"));
  EXPECT_EQ(hashForLog("user@mail").find("user"), std::string::npos);
  // The cast selects the overload that takes a Value pointer, where null gives a fixed text
  // instead of a hash.
  EXPECT_EQ(hashForLog(static_cast<const Value*>(nullptr)), "(null)");
  Value n(int64_t{42});
  // A number is hashed as its decimal text, so an identifier gives the same hash whether stored as
  // 42 or "42".
  EXPECT_EQ(hashForLog(&n), hashForLog("42"));
  auto account = make(accounts::kAccountTypeZuvioStore, "id-1", Value(int64_t{123456}), "user@mail");
  auto text = hashedDescription(account);
  // The backing identifier stays readable so that log lines can be matched to an account, while
  // the DSID and username must not appear in clear.
  EXPECT_NE(text.find("backingIdentifier = id-1"), std::string::npos);
  EXPECT_EQ(text.find("123456"), std::string::npos);
  EXPECT_EQ(text.find("user@mail"), std::string::npos);
}

TEST(StoreBagTest, URLsAndLoading) {
  // Only "a" yields a URL: "b" has the ftp scheme, "c" is a number, and "d" has a scheme but no
  // host.
  URLBag bag({{Value("a"), Value("https://x.example/p")}, {Value("b"), Value("ftp://x")},
              {Value("c"), Value(int64_t{1})}, {Value("d"), Value("https://")}});
  EXPECT_EQ(bag.urlForKey("a"), "https://x.example/p");
  EXPECT_EQ(bag.urlForKey("b"), std::nullopt);
  EXPECT_EQ(bag.urlForKey("c"), std::nullopt);
  EXPECT_EQ(bag.urlForKey("d"), std::nullopt);
  EXPECT_EQ(bag.urlForKey("missing"), std::nullopt);

  // Declared before the simulated store, so it is destroyed after it.
  testing::TaskEnvironment env;
  sim::SimulatedStore simulated;
  auto op = URLBagLoadOperation::create(0);
  StoreServices::shared()->mainOperationQueue()->addOperation(op);
  op->waitUntilFinished();
  // The simulated store starts without a bag, so the first load finishes with an error and no bag.
  EXPECT_FALSE(op->bag());
  ASSERT_TRUE(op->error());
  EXPECT_TRUE(op->error()->is(kBagErrorDomain, kErrorBagUnavailable));
  simulated.setBag(Value::Dictionary{{Value("k"), Value("v")}});
  // A new operation is needed, since the first has already finished with its error; this one sees
  // the bag just set.
  auto second = URLBagLoadOperation::create(0);
  StoreServices::shared()->mainOperationQueue()->addOperation(second);
  second->waitUntilFinished();
  ASSERT_TRUE(second->bag());
  EXPECT_EQ(*second->bag()->valueForKey("k"), Value("v"));
}

TEST(StoreLogConfigTest, CopiesKeepFlagsAndDebugNeedsEnabling) {
  LogConfig config(kLogSubsystem, "Accounts");
  config.setLogsToDisk(true);
  auto copy = config.copyWithCategory("other");
  EXPECT_EQ(copy->category(), "other");
  // The new category must reach the underlying log object too, not just the configuration's own
  // field.
  EXPECT_EQ(copy->log()->category(), "other");
  EXPECT_TRUE(copy->logsToDisk());
  EXPECT_TRUE(copy->allowsLevel(LogLevel::Info));
  // Debug is the exception among levels: it stays off until enabled, while Info passes by default.
  EXPECT_FALSE(copy->allowsLevel(LogLevel::Debug));
  copy->setDebugEnabled(true);
  EXPECT_TRUE(copy->allowsLevel(LogLevel::Debug));
  copy->setAllowsLogging(false);
  // Turning logging off overrides the level checks, so even Error is refused.
  EXPECT_FALSE(copy->allowsLevel(LogLevel::Error));
}

}  // namespace
}  // namespace platform::store
