/*
 * Checks that the media-sync service exists only while a simulation is installed, and that its
 * answers depend on both target and container.
 */
#include "platform/mediasync/mediasync.h"

#include <gtest/gtest.h>

#include "platform/mediasync/sim/simulated_media_sync.h"

namespace ms = platform::mediasync;

TEST(MediaSyncTest, UnboundWithoutAHostAndAnswersPerTargetAndContainer) {
  EXPECT_FALSE(ms::MediaSyncService::shared());
  {
    // The inner scope ends the installation, which lets the last check see the slot unbound again.
    ms::sim::ScopedMediaSync sync;
    sync->setSyncedItems(2, "pl.1", {5, 6});
    auto service = ms::MediaSyncService::shared();
    ASSERT_TRUE(service);
    EXPECT_EQ(service->itemsSyncedForContainer(2, "pl.1"), (std::vector<uint64_t>{5, 6}));
    // Same container, other target: nothing was scripted for the pair, so the answer is empty, yet
    // it counts as the second question.
    EXPECT_TRUE(service->itemsSyncedForContainer(1, "pl.1").empty());
    EXPECT_EQ(sync->questions().size(), 2u);
  }
  EXPECT_FALSE(ms::MediaSyncService::shared());
}
