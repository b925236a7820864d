/*
 * Drives the stations grid controller from its default layout through the requests it gives its
 * loader to the cells and error view it shows. Screen tests call launch() first, then push the
 * grid and run the loop until idle, because data and errors are read only once that work has
 * settled.
 */
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "apps/radio/VKStrings.h"

using namespace radio_test;

class StationsGridTest : public AppFixture {};

// The layout is asked for again after each variant change, so it must be computed from the current
// variant. Variant 1 gives insets of 1, variant 2 gives 0.5 and variant 4 gives 0, while both
// spacings stay at 2.
TEST_F(StationsGridTest, SideInsetsByDeviceVariant) {
  struct Case {
    int variant;
    double inset;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 0.5}, Case{3, 0.5}, Case{4, 0}}) {
    SCOPED_TRACE(c.variant);
    platform::mediaui::setDeviceVariant(c.variant);
    auto layout = VKStationsCollectionViewController::defaultLayout();
    EXPECT_EQ(layout.sectionInset.left, c.inset);
    EXPECT_EQ(layout.sectionInset.right, c.inset);
    EXPECT_EQ(layout.minimumLineSpacing, 2);
    EXPECT_EQ(layout.minimumInteritemSpacing, 2);
  }
}

TEST_F(StationsGridTest, GenreRequestUsesTheCacheOnlyFirstAndFailsWithoutAURL) {
  launch();
  auto grid =
      VKStationsCollectionViewController::initWithGenre_origin(facilities, genre("Pop", kGenreURL), player.local());
  // The controller remembers that it has been asked: the first call permits a cached answer, the
  // second does not. Swapping or adding calls here changes which request each pointer holds.
  auto first = std::dynamic_pointer_cast<const VKStoreModelRadioRequest>(grid->modelRequestsForContentLoader(nullptr)->at(0));
  auto second = std::dynamic_pointer_cast<const VKStoreModelRadioRequest>(grid->modelRequestsForContentLoader(nullptr)->at(0));
  EXPECT_EQ(first->type(), 3u);
  EXPECT_EQ(first->label().rfind("Genre <VKModelRadioGenre:", 0), 0u);
  EXPECT_TRUE(first->useCacheIfAvailable());
  EXPECT_FALSE(second->useCacheIfAvailable());
  EXPECT_TRUE(second->saveResponseToCache());

  auto broken = VKStationsCollectionViewController::initWithGenre_origin(facilities, genre("Nowhere", std::nullopt),
                                                                         player.local());
  nav()->pushViewController_animated(broken, false);
  env.runUntilIdle();
  ASSERT_TRUE(broken->dataSource()->errors());
  EXPECT_TRUE(broken->dataSource()->errors()->at(0)->is(platform::store::kErrorDomain, 137));
  EXPECT_EQ(broken->contentUnavailableMessage(), "We\u2019ve run into a problem");
  EXPECT_TRUE(vk_retryButton(*broken->contentUnavailableView()));
  broken->_retryButtonPressed();
  EXPECT_TRUE(logs.contains("Retry button pressed. Reloading stations view."));
}

TEST_F(StationsGridTest, CellsAndDemoArtwork) {
  launch();
  auto grid =
      VKStationsCollectionViewController::initWithGenre_origin(facilities, genre("Pop", kGenreURL), player.local());
  nav()->pushViewController_animated(grid, false);
  env.runUntilIdle();
  EXPECT_TRUE(grid->onlyMinorDetents());
  auto cells = grid->visibleCells();
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].placeholderImageName, "station-grid");
  EXPECT_EQ(cells[0].cellClass, "ArtworkCollectionViewCell");
  EXPECT_EQ(grid->artworkLoader()->formatSize, platform::mediaui::kGridArtworkFormatSize);
  // The grid stays on screen while demo mode is switched on, so the artwork size has to follow the
  // setting without a new controller.
  system.setDemoModeEnabled(true);
  EXPECT_EQ(grid->artworkLoader()->formatSize, (platform::mediaui::Size{90.5, 90.5}));
}

TEST_F(StationsGridTest, FeaturedGridCountsNoBrowse) {
  launch();
  // Events recorded during launch are dropped here, so the empty list below speaks for the grid
  // alone.
  facilities.metricsReporter->clear();
  auto grid = VKStationsCollectionViewController::initWithGenre_origin(facilities, nullptr, player.local());
  nav()->pushViewController_animated(grid, false);
  env.runUntilIdle();
  EXPECT_TRUE(facilities.metricsReporter->events().empty());
}
