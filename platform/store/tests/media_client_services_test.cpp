/*
 * Checks that the media client services bind only while a simulation is in scope, and that their
 * answers arrive once the environment runs its queues, not during the call.
 */
#include "platform/store/media_client_services.h"

#include <gtest/gtest.h>

#include "platform/store/sim/simulated_media_client_services.h"
#include "platform/testing/task_environment.h"

namespace ss = platform::store;

TEST(StoreServicesTest, UnboundWithoutAHostAndAnswersLaterWhenSimulated) {
  EXPECT_FALSE(ss::MediaClientServices::bind());
  platform::testing::TaskEnvironment env;
  {
    ss::sim::ScopedMediaClientServices services;
    services->setActiveAccountProperties(ss::AccountProperties{42});
    services->setPlaylistItemIDs(5, {{1, 0}});
    auto bound = ss::MediaClientServices::bind();
    ASSERT_TRUE(bound);
    std::optional<ss::AccountProperties> seen;
    bound->getPropertiesForActiveAccount([&](auto p, auto) { seen = p; });
    EXPECT_FALSE(seen);
    env.runUntilIdle();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->dsid, 42u);

    platform::ErrorRef lookupError;
    // No items were scripted for 9, so the lookup gives an error with an empty list.
    bound->lookupItem(9, [&](auto items, auto error) { lookupError = error; EXPECT_TRUE(items.empty()); });
    // The completion may be null; the new list still replaces the old one.
    bound->setPlaylistTrackList(5, {{1, 0}, {9, 1}}, nullptr);
    env.runUntilIdle();
    EXPECT_TRUE(lookupError);
    EXPECT_EQ(bound->playlistItemIDs(5), (std::vector<ss::CloudItemID>{{1, 0}, {9, 1}}));
    // Each item is recorded as its two numbers joined by a colon, in list order.
    EXPECT_EQ(services->calls().back(), "setPlaylistTrackList 5 [1:0,9:1]");
  }
  EXPECT_FALSE(ss::MediaClientServices::bind());
}
