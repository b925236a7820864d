/*
 * Checks that binding yields nothing without a simulation, and that a simulated service answers
 * its callbacks only when the task environment runs.
 */
#include "platform/storeservices/storeservices.h"

#include <gtest/gtest.h>

#include "platform/storeservices/sim/simulated_store_services.h"
#include "platform/testing/task_environment.h"

namespace ss = platform::storeservices;

TEST(StoreServicesTest, UnboundWithoutAHostAndAnswersLaterWhenSimulated) {
  EXPECT_FALSE(ss::StoreServices::bind());
  platform::testing::TaskEnvironment env;
  {
    ss::sim::ScopedStoreServices services;
    services->setActiveAccountProperties(ss::AccountProperties{42});
    services->setPlaylistItemIDs(5, {{1, 0}});
    auto bound = ss::StoreServices::bind();
    ASSERT_TRUE(bound);
    std::optional<ss::AccountProperties> seen;
    bound->getPropertiesForActiveAccount([&](auto p, auto) { seen = p; });
    // The request has been made, but its callback must not run inside the call.
    EXPECT_FALSE(seen);
    env.runUntilIdle();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->dsid, 42u);

    platform::ErrorRef lookupError;
    bound->lookupItem(9, [&](auto items, auto error) { lookupError = error; EXPECT_TRUE(items.empty()); });
    // Item 9 can be put in the list although its lookup fails, and the null completion is
    // accepted.
    bound->setPlaylistTrackList(5, {{1, 0}, {9, 1}}, nullptr);
    env.runUntilIdle();
    EXPECT_TRUE(lookupError);
    EXPECT_EQ(bound->playlistItemIDs(5), (std::vector<ss::CloudItemID>{{1, 0}, {9, 1}}));
    // The call log writes each item as its two numbers joined by a colon, in list order.
    EXPECT_EQ(services->calls().back(), "setPlaylistTrackList 5 [1:0,9:1]");
  }
  EXPECT_FALSE(ss::StoreServices::bind());
}
