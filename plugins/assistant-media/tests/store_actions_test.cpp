/*
 * Runs the wishlist, recognition-history and client-state commands against a simulated store,
 * media library and media remote, then checks both the reply and what reached the simulated
 * services. The fixture places a single item in the library, so a store ID can be either already
 * owned or unknown to it. The command tests change the account, lookup results or errors between
 * runs, and those settings stay in force until the test ends. The order of steps within a test
 * therefore matters: a later run sees everything set before it.
 */
#include "plugins/assistant-media/QDAssistantStoreActions.h"

#include "platform/medialibrary/sim/simulated_media_library.h"
#include "platform/notify/notify.h"
#include "platform/store/sim/simulated_store.h"
#include "platform/testing/temp_dir.h"
#include "plugins/assistant-media/QDAssistantSubscriptionState.h"
#include "plugins/assistant-media/tests/fixture.h"

namespace ss = platform::store;
namespace sub = QDAssistantSubscriptionClass;

namespace {

class StoreActionsTest : public AssistantTest {
 protected:
  StoreActionsTest() {
    dir.usePlatformDirectories();
    // Store ID 500 is the one already in the library; the wishlist test relies on 77 being absent
    // from it.
    library->addItem({{Value(ml::property::kPersistentID), Value(uint64_t{1})},
                      {Value(ml::property::kStoreID), Value(int64_t{500})}});
  }
  // Gives null when the reply has no properties or lacks the name. The pointer leads into the
  // reply, so the result of a temporary may be used only within the same expression; keep the
  // reply in a variable to use it longer.
  static const Value* property(const Value& reply, const char* name) {
    const Value* p = reply.get("properties");
    return p ? p->get(name) : nullptr;
  }

  platform::testing::TempDir dir;
  ml::sim::ScopedMediaLibrary library;
  ss::sim::SimulatedStore services;
};

TEST_F(StoreActionsTest, BuyParametersBecomeWishlistParameters) {
  // Values are percent-decoded, so "x%20y" becomes "x y". "d=" stays with an empty value, while
  // "c" (no equals sign), "e=%zz" (bad escape) and "f=1=2" (two equals signs) are dropped without
  // spoiling the rest.
  const auto p = QDAssistantWishlistParametersFromBuyParameters("a=1&b=x%20y&c&d=&e=%zz&f=1=2");
  EXPECT_EQ(p, (std::map<std::string, std::string>{{"a", "1"}, {"b", "x y"}, {"d", ""}}));
}

TEST_F(StoreActionsTest, NamedTrackGoesThroughLookupAndTheWishlistRequest) {
  QDAssistantAddMediaEntityToWishList inLibrary(facilitiesInForce());
  // An item the library already holds is refused before the store is asked, hence no lookup call.
  inLibrary.storeItemID = 500;
  EXPECT_EQ(*property(run(inLibrary), "errorCode"), Value(platform::assistanthost::ErrorCode::kCannotAddToWishlist));
  EXPECT_EQ(services.callCount("lookupItem"), 0);

  QDAssistantAddMediaEntityToWishList named(facilitiesInForce());
  // 77 is not in the library, so this command gets as far as needing an account.
  named.storeItemID = 77;
  EXPECT_EQ(*property(run(named), "reason"), Value("User is not signed into an Zuvio account."));

  services.setActiveAccountDSID(9);
  EXPECT_EQ(replyClass(run(named)), platform::assistanthost::ClassName::kCommandFailed);  // lookup finds nothing

  // The buy parameters carry id 5, but the request must carry 77: the item's own ID replaces
  // theirs, the price passes through, and name and kind are added.
  services.setLookupItems(77, {{77, "Song", "song", "id=5&price=0"}});
  EXPECT_EQ(replyClass(run(named)), platform::assistanthost::ClassName::kCommandSucceeded);
  const auto requests = services.storeRequests();
  // Exactly one request also proves that the earlier failing runs sent nothing to the store.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].bagKey, "addToWishlistBaseUrl");
  EXPECT_EQ(requests[0].dsid, 9u);
  EXPECT_EQ(requests[0].parameters, (std::map<std::string, std::string>{
                                        {"id", "77"}, {"price", "0"}, {"wishlistItemName", "Song"}, {"kind", "song"}}));

  // The description of the store's error becomes the reason in the reply.
  services.setStoreRequestError(platform::Error::withDescription("store", 1, "Wishlist full."));
  EXPECT_EQ(*property(run(named), "reason"), Value("Wishlist full."));
}

TEST_F(StoreActionsTest, RadioTrackNowPlayingGoesToTheSystemMediaApp) {
  // With no store ID and nothing playing there is no track to add.
  QDAssistantAddMediaEntityToWishList nothing(facilitiesInForce());
  EXPECT_EQ(*property(run(nothing), "errorCode"), Value(platform::assistanthost::ErrorCode::kCannotAddToWishlist));

  const uint32_t local = remote.localOrigin()->uniqueIdentifier();
  // The command names no item, so the track comes from the local origin's now-playing information:
  // identifier 321 must come back as the track ID option of the command sent.
  remote.setNowPlayingInfo(local, {{Value(platform::mediaremote::InfoKey::kUniqueIdentifier), Value(int64_t{321})},
                                   {Value(platform::mediaremote::InfoKey::kRadioStationIdentifier), Value("hash")}});
  QDAssistantAddMediaEntityToWishList radio(facilitiesInForce());
  EXPECT_EQ(replyClass(run(radio)), platform::assistanthost::ClassName::kCommandSucceeded);
  const auto sent = remote.sentCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, 23u);
  EXPECT_EQ(*option(sent[0].options, QDAssistantTrackIDOptionKey), Value(uint64_t{321}));

  // Only the answer differs from the successful run above, so a send that goes out can still end
  // in a failure reply.
  remote.setDefaultSendAnswer({0, {1}, 0});
  EXPECT_EQ(*property(run(radio), "reason"), Value("System media app reported failure adding track to wishlist."));
}

TEST_F(StoreActionsTest, RecognitionHistoryNeedsAnAccount) {
  QDAssistantAddMediaEntityToAcousticIDHistory command(facilitiesInForce());
  command.storeItemID = 5;
  command.affiliateID = "aff";
  EXPECT_EQ(*property(run(command), "reason"), Value("User is not signed into an Zuvio account."));
  services.setActiveAccountDSID(3);
  EXPECT_EQ(replyClass(run(command)), platform::assistanthost::ClassName::kCommandSucceeded);
  // The recorded call holds the account, the store ID and the affiliate in that order, so swapped
  // arguments would show.
  EXPECT_EQ(services.calls().back(), "acoustic 3 5 aff");
}

TEST_F(StoreActionsTest, ClientStateFollowsTheCompanionAndNeverLogsTheToken) {
  // Clears names posted earlier, because the list is compared as a whole below.
  platform::notify::testing::reset();
  library->setCompanionActiveStoreAccountIsSubscriber(true);
  services.setClientToken("secret-token");
  QDAssistantGetKabloClientState command(facilitiesInForce());
  // The reply is kept in a variable because the state read below points into it.
  const Value reply = run(command);
  EXPECT_EQ(replyClass(reply), sub::kSetClientState);
  const Value* state = property(reply, sub::kClientStateProperty);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->get("properties")->get(sub::kStatus), Value(sub::kStatusActive));
  EXPECT_EQ(*state->get("properties")->get(sub::kUserToken), Value("secret-token"));
  // The token belongs in the reply but must not reach the log.
  EXPECT_EQ(logs.count("secret-token"), 0u);
  EXPECT_TRUE(logs.contains("companion's active store account IS a subscriber"));
  EXPECT_EQ(platform::notify::testing::postedNames(),
            std::vector<std::string>{QDAssistantSubscriptionClientStateDidChangeNotification});

  // A token that cannot be fetched only leaves the token out.
  services.setClientToken(std::nullopt, platform::Error::make("store", 2));
  library->setCompanionActiveStoreAccountIsSubscriber(false);
  const Value second = run(command);
  const Value* props = property(second, sub::kClientStateProperty)->get("properties");
  EXPECT_FALSE(props->get(sub::kUserToken));
  EXPECT_EQ(*props->get(sub::kStatus), Value(sub::kStatusNone));
}

}  // namespace
