/*
 * Drives the subscription sync handler through its begin, change and end calls against a simulated
 * store. At begin the handler turns the subscription status into an anchor string and compares the
 * given validity with the active account's number, asking for a reset when they differ. A change
 * request carrying the current anchor gets no object, while an outdated one gets the complete
 * state. Begin has to come first, since the later calls work from the anchor it stored.
 */
#include <gtest/gtest.h>

#include "platform/medialibrary/playback_defaults.h"
#include "platform/store/sim/simulated_store.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"
#include "plugins/assistant-media/QDAssistantSubscriptionState.h"
#include "plugins/assistant-media/QDAssistantSubscriptionStatusSyncHandler.h"
#include "plugins/assistant-media/tests/facilities.h"
#include "plugins/assistant-media/tests/sync_infos.h"

namespace ss = platform::store;
namespace sub = QDAssistantSubscriptionClass;
using platform::Value;

namespace {

class SubscriptionSyncTest : public ::testing::Test {
 protected:
  SubscriptionSyncTest() {
    dir.usePlatformDirectories();
    // Tests that pass "77" as validity match this account and so avoid a reset.
    services.setActiveAccountProperties(ss::AccountProperties{77});
  }
  // A copy of the property, or null when absent.
  static std::optional<Value> property(const Value::Dictionary& object, const char* name) {
    // The dictionary is wrapped in a local value that dies on return, which is why a copy is
    // handed out and not a pointer. The object must have properties.
    const Value whole(object);
    const Value* v = whole.get("properties")->get(name);
    if (!v) return std::nullopt;
    return *v;
  }

  platform::testing::TaskEnvironment env;
  platform::testing::TempDir dir;
  platform::testing::LogCapture logs;
  ss::sim::SimulatedStore services;
};

// The anchor joins an active flag, the expiration with six decimals (zero when absent) and the
// private listening setting. Status type 1 or carrier 2 makes the flag 1, while carrier 3 leaves
// it 0: {1, 0, 599529600.0, false} gives "BrasqEligibility_1_599529600.000000:PL_0".
TEST_F(SubscriptionSyncTest, AnchorsFollowActivityExpirationAndPrivateListening) {
  const struct {
    int64_t statusType, carrier;
    std::optional<double> expiration;
    std::optional<bool> privateListening;
    const char* anchor;
  } cases[] = {
      // Private listening never set comes first: once written it stays set.
      {0, 0, std::nullopt, std::nullopt, "BrasqEligibility_0_0.000000:PL_(null)"},
      {1, 0, 599529600.0, false, "BrasqEligibility_1_599529600.000000:PL_0"},
      {0, 2, std::nullopt, true, "BrasqEligibility_1_0.000000:PL_1"},
      {0, 3, std::nullopt, true, "BrasqEligibility_0_0.000000:PL_1"},
  };
  for (const auto& c : cases) {
    // Writing nothing when the case has no value is what keeps the first case at "(null)", which
    // is distinct from a stored false.
    if (c.privateListening) platform::medialibrary::PlaybackDefaults::shared()->setPrivateListeningEnabled(*c.privateListening);
    ss::SubscriptionStatus status{c.statusType, c.carrier, std::nullopt, 0};
    if (c.expiration) status.expirationDate = platform::Date(*c.expiration);
    services.setSubscriptionStatus(status);
    // A new handler for each case keeps an anchor from the previous one out of the result.
    QDAssistantSubscriptionStatusSyncHandler handler(facilitiesInForce());
    RecordingSyncBeginInfo begin;
    handler.beginSyncWithAnchor_validity_forKey_beginInfo("old", "77", "k", begin);
    EXPECT_TRUE(begin.resets.empty());
    EXPECT_EQ(handler.postAnchor(), c.anchor);
  }
}

TEST_F(SubscriptionSyncTest, StaleAnchorsGetACompleteStateAndCurrentOnesNone) {
  services.setSubscriptionStatus(ss::SubscriptionStatus{1, 0, platform::Date(10), 0});
  // The cookie is stored for account 77, so it is found only when the handler asks with the active
  // account's number.
  services.setCookie("xp_ab", 77, "bucket-3");
  QDAssistantSubscriptionStatusSyncHandler handler(facilitiesInForce());
  RecordingSyncBeginInfo begin;
  handler.beginSyncWithAnchor_validity_forKey_beginInfo("0", "77", "k", begin);
  const std::string anchor = *handler.postAnchor();

  RecordingSyncChangeInfo current;
  handler.getChangeAfterAnchor_changeInfo(anchor, current);
  // A handler that is up to date still reports its anchor; only the object is left out.
  EXPECT_EQ(current.anchor, anchor);
  EXPECT_FALSE(current.object);

  RecordingSyncChangeInfo stale;
  handler.getChangeAfterAnchor_changeInfo("0", stale);
  EXPECT_EQ(stale.anchor, anchor);
  ASSERT_TRUE(stale.object);
  // Leaving the delete flag unset counts the same as setting it to false.
  EXPECT_FALSE(stale.isDelete.value_or(false));
  EXPECT_EQ(*property(*stale.object, sub::kStatus), Value(sub::kStatusActive));
  EXPECT_EQ(*property(*stale.object, sub::kCookie), Value("bucket-3"));
  EXPECT_TRUE(property(*stale.object, sub::kExpirationDate));
  // Searching backwards from position 0 makes this a prefix test, as the rest of the identifier is
  // not fixed here.
  EXPECT_TRUE(property(*stale.object, sub::kIdentifier)->asString()->rfind("x-ace-object://", 0) == 0);

  // Ending the sync drops the stored anchor.
  handler.syncDidEnd();
  EXPECT_FALSE(handler.postAnchor());
}

TEST_F(SubscriptionSyncTest, AnotherAccountResetsAndAFailedStatusKeepsTheWorkingAnchor) {
  services.setSubscriptionStatus(std::nullopt, platform::Error::make("store", 3));
  QDAssistantSubscriptionStatusSyncHandler handler(facilitiesInForce());
  RecordingSyncBeginInfo begin;
  // Validity "12" is not account 77, so the handler resets with "77" and its working anchor
  // becomes "0" in place of the one given. The failed status then computes no new anchor, and "0"
  // remains.
  handler.beginSyncWithAnchor_validity_forKey_beginInfo("BrasqEligibility_1", "12", "k", begin);
  EXPECT_EQ(begin.resets, std::vector<std::string>{"77"});
  EXPECT_EQ(handler.postAnchor(), "0");
  EXPECT_TRUE(logs.contains("Error fetching subscription status: store:3"));
  RecordingSyncChangeInfo change;
  // The request's "0" equals the kept anchor, so no state is sent that could not be fetched.
  handler.getChangeAfterAnchor_changeInfo("0", change);
  EXPECT_FALSE(change.object);

  // Without account properties: no reset, and the state goes without its cookie.
  services.setActiveAccountProperties(std::nullopt);
  services.setSubscriptionStatus(ss::SubscriptionStatus{});
  QDAssistantSubscriptionStatusSyncHandler other(facilitiesInForce());
  RecordingSyncBeginInfo otherBegin;
  // With no account there is nothing to compare "12" with. The status can still be fetched, so the
  // anchor "x" is outdated and a state is due.
  other.beginSyncWithAnchor_validity_forKey_beginInfo("x", "12", "k", otherBegin);
  EXPECT_TRUE(otherBegin.resets.empty());
  RecordingSyncChangeInfo state;
  other.getChangeAfterAnchor_changeInfo("x", state);
  ASSERT_TRUE(state.object);
  EXPECT_FALSE(property(*state.object, sub::kCookie));
  EXPECT_EQ(*property(*state.object, sub::kStatus), Value(sub::kStatusNone));
  EXPECT_TRUE(logs.contains("Failed to add xp_ab cookie because the active account has no DSID"));
}

}  // namespace
