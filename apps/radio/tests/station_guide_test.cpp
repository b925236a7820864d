/*
 * The station guide is exercised as a user meets it: opened on the app's navigation stack, filled
 * from scripted pages, selected from, and taken offline and back. Two requests feed it, one for
 * the live station and one for the main page, and their results become the sections of one table.
 * The featured stations fill a single row that embeds a grid with its own filtered loader. Simpler
 * tests at the end check that embedding cell and the loader on their own, without launching the
 * app.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "apps/radio/VKStrings.h"
#include "app_fixture.h"

using namespace radio_test;
using platform::mediaui::MetricsReporter;

class StationGuideTest : public AppFixture {
 protected:
  // The push makes the guide load, and running until idle delivers its pages, so the caller can
  // inspect rows at once.
  std::shared_ptr<VKStationGuideTableViewController> openGuide(const platform::mediaplayer::OriginRef& origin) {
    auto guide = VKStationGuideTableViewController::initWithOrigin(facilities, origin);
    nav()->pushViewController_animated(guide, false);
    env.runUntilIdle();
    return guide;
  }
  // Show times are whole seconds, so the test starts at a chosen point within one; the
  // wall clock may be set back while the show runs, after its end timer was armed.
  void expectLiveRowMovesOn(double fractionOfSecond, double setBack) {
    // Sets how far into a second the test starts. Show times carry no fraction, so this decides
    // how the timer's delay is rounded.
    env.pinWallClock(std::floor(platform::Date::now().timeIntervalSinceReferenceDate()) + fractionOfSecond);
    const double now = platform::Date::now().timeIntervalSince1970();
    auto iso = [](double unix) {
      // The cast drops the fraction. Starting at 0.329 past a second, a show written to end 60
      // seconds later really ends after 59.671.
      time_t t = static_cast<time_t>(unix);
      char buffer[32];
      std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
      return std::string(buffer);
    };
    // Next starts 30 seconds in and overlaps Now. List order keeps Now current until its end, and
    // at that moment Next is already running, so there is no gap between them.
    std::string livePage = R"({"pageData": {"liveURLData": {"stationId": "live", "upcomingShows": [
        {"title": "Now", "startTime": ")" + iso(now - 10) + R"(", "endTime": ")" + iso(now + 60) + R"("},
        {"title": "Next", "startTime": ")" + iso(now + 30) + R"(", "endTime": ")" + iso(now + 3600) + R"("}]}},
        "storePlatformData": {"lockup": {"results": {"live": {"id": "live", "name": "Live Two", "radioId": "ra.5"}}}}})";
    // Has to be scripted before the launch, since loads from then on read whatever the store
    // holds.
    store.setPage(kThrumboURL, livePage);
    launch();
    auto guide = openGuide(player.local());
    auto cells = guide->visibleCells();
    EXPECT_EQ(cells[0].text, "Now");
    // Station ra.5 gets no image, in contrast to the live station of the standard page, whose row
    // shows stations-thrumbo1.
    EXPECT_EQ(cells[0].imageName, "");
    int reloads = guide->reloadCount();
    // Moves the wall clock back after the timer was armed. With a start at 0.5 and a set-back of
    // 2, the show's end is now 61.5 seconds away.
    env.pinWallClock(platform::Date::now().timeIntervalSinceReferenceDate() - setBack);
    // Long enough in both uses: 61 seconds exceeds 59.671, and 63 exceeds 61.5. A timer that
    // trusted its first delay would wake before the end and has to wait again.
    env.advance(61 + setBack);
    // Exactly one more reload: an early wake-up must not redraw the row, and the end of the show
    // must not be missed.
    EXPECT_EQ(guide->reloadCount(), reloads + 1);
    ASSERT_TRUE(guide->currentLiveShow());
    EXPECT_EQ(guide->currentLiveShow()->title, "Next");

    // With no shows left the row falls back to the station's name. The retry action is what
    // fetches the changed page.
    store.setPage(kThrumboURL, R"({"pageData": {"liveURLData": {"stationId": "live", "upcomingShows": []}},
        "storePlatformData": {"lockup": {"results": {"live": {"id": "live", "name": "Live Two", "radioId": "ra.5"}}}}})");
    guide->_retryButtonPressed();
    env.runUntilIdle();
    EXPECT_EQ(guide->visibleCells()[0].text, "Live Two");
  }
  // Looks for an exact match anywhere in the record, so other events before or after it do not
  // matter. Tests clear the recorder first when an older event could match.
  bool counted(const MetricsReporter::Event& event) {
    for (const auto& e : facilities.metricsReporter->events()) {
      if (e == event) return true;
    }
    return false;
  }
};

// The title depends on the origin alone: the companion's guide is named after the device, the
// local one after its content.
TEST_F(StationGuideTest, TitleByOrigin) {
  launch();
  EXPECT_EQ(VKStationGuideTableViewController::initWithOrigin(facilities, player.companion())->viewControllerTitle(),
            "On Callix");
  EXPECT_EQ(VKStationGuideTableViewController::initWithOrigin(facilities, player.local())->viewControllerTitle(),
            "Stations");
}

TEST_F(StationGuideTest, RowsSectionsAndHeaders) {
  launch();
  facilities.metricsReporter->clear();
  auto guide = openGuide(player.local());
  EXPECT_TRUE(counted({"browse", 9, -1, 1}));
  auto loader = guide->dataSource();
  ASSERT_TRUE(loader);
  // live station, featured (388), genres (391), unknown kind
  ASSERT_EQ(loader->numberOfSections(), 4u);
  EXPECT_EQ(guide->numberOfItemsInSection(0), 1u);
  // The table and its loader disagree on purpose: two stations in the loader make one table row,
  // because the row holds the whole grid. Code that maps index paths must not mix the two counts.
  EXPECT_EQ(guide->numberOfItemsInSection(1), 1u);  // the grid row, whatever its station count
  EXPECT_EQ(loader->numberOfItemsInSection(1), 2u);
  EXPECT_EQ(guide->numberOfItemsInSection(2), 2u);
  // The section of unknown kind is kept, with no rows and no header, so the positions of the
  // sections stay aligned with the loader's.
  EXPECT_EQ(guide->numberOfItemsInSection(3), 0u);
  EXPECT_FALSE(guide->titleForHeaderInSection(0));
  EXPECT_EQ(guide->titleForHeaderInSection(1), "Featured Stations");
  EXPECT_EQ(guide->titleForHeaderInSection(2), "Genres");
  EXPECT_FALSE(guide->titleForHeaderInSection(3));

  auto cells = guide->visibleCells();
  // One live row, one grid row, two genres and none for the unknown kind: 1 + 1 + 2 + 0.
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[0].reuseIdentifier, "LiveCell");
  EXPECT_EQ(cells[0].text, "Forever");  // the current show's title
  EXPECT_EQ(cells[0].imageName, "stations-thrumbo1");
  EXPECT_EQ(cells[1].reuseIdentifier, "FeaturedCell");
  EXPECT_EQ(cells[1].cellClass, "VKContainerTableViewCell");
  auto grid = std::dynamic_pointer_cast<VKStationsCollectionViewController>(cells[1].embedded);
  ASSERT_TRUE(grid);
  // A grid without a genre is the featured one. It takes its stations from a filtered view of the
  // guide's loader instead of requesting a page.
  EXPECT_FALSE(grid->genre());
  EXPECT_EQ(grid->layout().sectionInset, platform::mediaui::EdgeInsets{});
  ASSERT_TRUE(grid->dataSource());
  EXPECT_EQ(grid->dataSource()->className(), "VKStaticFilteredContentLoader");
  EXPECT_EQ(grid->dataSource()->totalItemCount(), 2u);
  // f2 was unavailable, so the second cell is f3.
  EXPECT_EQ(grid->visibleCells()[1].text, "Feature Three");
  EXPECT_EQ(cells[2].text, "Pop");
  EXPECT_EQ(cells[3].text, "Hip-Hop/R&B");
  EXPECT_FALSE(guide->classForCellWithReuseIdentifier("Other"));
}

TEST_F(StationGuideTest, FirstVisitMayUseTheCacheLaterLoadsDoNot) {
  launch();
  auto guide = VKStationGuideTableViewController::initWithOrigin(facilities, player.local());
  // Asking for the requests changes the guide's state: the first call permits cached pages, and
  // from the second on they must come from the store.
  auto first = guide->modelRequestsForContentLoader(nullptr);
  auto second = guide->modelRequestsForContentLoader(nullptr);
  ASSERT_EQ(first->size(), 2u);
  auto live = std::dynamic_pointer_cast<const VKStoreModelRadioRequest>((*first)[0]);
  // The order is part of the contract: the live station's request comes first and the main page's
  // second.
  auto main = std::dynamic_pointer_cast<const VKStoreModelRadioRequest>((*first)[1]);
  EXPECT_EQ(live->type(), 1u);
  EXPECT_EQ(live->label(), "Thrumbo 1");
  EXPECT_EQ(main->type(), 2u);
  EXPECT_EQ(main->label(), "Station Guide");
  EXPECT_TRUE(live->useCacheIfAvailable() && main->useCacheIfAvailable());
  // Saving is independent of reading.
  EXPECT_TRUE(live->saveResponseToCache() && main->saveResponseToCache());
  for (const auto& r : *second) {
    EXPECT_FALSE(std::dynamic_pointer_cast<const VKStoreModelRadioRequest>(r)->useCacheIfAvailable());
  }
}

TEST_F(StationGuideTest, LiveRowMovesToTheNextShowWhenTheCurrentOneEnds) {
  // This point in the second once had the end timer read the wall a hair short of the end.
  expectLiveRowMovesOn(0.329, 0);
}

TEST_F(StationGuideTest, LiveRowMovesOnWhenTheWallClockWasSetBackDuringTheShow) {
  expectLiveRowMovesOn(0.5, 2);
}

TEST_F(StationGuideTest, SelectingPlaysTheLiveStationOrOpensTheGenre) {
  launch();
  auto guide = openGuide(player.companion());
  facilities.metricsReporter->clear();
  // Section 2 holds the genres, and item 1 is the second link of the main page.
  guide->selectItemAtIndexPath({2, 1});
  auto grid = top<VKStationsCollectionViewController>();
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->genre()->name(), "Hip-Hop/R&B");
  EXPECT_EQ(grid->viewControllerTitle(), "Hip-Hop/R&B");
  // The companion origin, identifier 2, is passed on to the grid, so what is chosen there plays on
  // the same device.
  EXPECT_EQ(grid->origin()->uniqueIdentifier(), 2);
  env.runUntilIdle();
  EXPECT_TRUE(counted({"browse", 11, -1, 2}));
  EXPECT_EQ(grid->dataSource()->totalItemCount(), 2u);

  nav()->popToRootViewControllerAnimated(false);
  // Popping discards the earlier guide, so a new one is opened for the second half.
  guide = openGuide(player.companion());
  guide->selectItemAtIndexPath({0, 0});
  env.runUntilIdle();
  ASSERT_TRUE(nowPlayingOnTop());
  EXPECT_EQ(nowPlayingOnTop()->origin()->uniqueIdentifier(), 2);
  auto intent = std::dynamic_pointer_cast<VKPlaybackIntent>(nowPlayingOnTop()->playbackIntent());
  // The live station reports the guide itself and not the featured stations, although both are
  // started from this screen.
  EXPECT_EQ(intent->playActivityFeatureName(), "radio/stations");
  EXPECT_TRUE(counted({"playbackStart", 10, 0, 2}));
  auto started = facilities.playbackAppController->started();
  ASSERT_FALSE(started.empty());
  // For the companion the intent travels as a queue description, which carries the station ID from
  // the live page.
  ASSERT_TRUE(started.back().companionQueue);
  EXPECT_EQ(started.back().companionQueue->radioStationStringIdentifier, "ra.1000000001");
}

TEST_F(StationGuideTest, FeaturedGridSelectionCountsNineAndIsClearedOnReturn) {
  launch();
  auto guide = openGuide(player.local());
  auto grid = std::dynamic_pointer_cast<VKStationsCollectionViewController>(guide->visibleCells()[1].embedded);
  ASSERT_TRUE(grid);
  facilities.metricsReporter->clear();
  // The grid lives in a table row and is not on the navigation stack, yet its selection still
  // opens a now playing screen there.
  grid->selectItemAtIndexPath({0, 1});
  env.runUntilIdle();
  // The item index in the event is 1, the selected cell's place after f2 was filtered out.
  EXPECT_TRUE(counted({"playbackStart", 9, 1, 1}));
  ASSERT_TRUE(nowPlayingOnTop());
  auto intent = std::dynamic_pointer_cast<VKPlaybackIntent>(nowPlayingOnTop()->playbackIntent());
  EXPECT_EQ(intent->playActivityFeatureName(), "radio/stations/featured_stations");
  EXPECT_EQ(grid->selectedItems().size(), 1u);
  // Setting a shorter stack brings the guide back on top. The embedded grid has to learn of that
  // return through its container to clear its selection.
  auto stack = nav()->viewControllers();
  stack.pop_back();
  nav()->setViewControllers_animated(stack, true);
  EXPECT_TRUE(grid->selectedItems().empty());
}

TEST_F(StationGuideTest, OfflineAndErrors) {
  launch();
  network.setReachable(false);
  env.runUntilIdle();
  auto guide = openGuide(player.local());
  // Offline the guide swaps in the empty loader, so no request is made that would be bound to
  // fail.
  EXPECT_EQ(guide->dataSource()->className(), "_VKEmptyContentLoader");
  EXPECT_EQ(guide->contentUnavailableTitle(), "No Internet");
  EXPECT_EQ(guide->contentUnavailableMessage(), VKErrorStrings::offlineMessage());
  // No retry button offline: the guide reloads by itself when the network returns.
  EXPECT_FALSE(vk_retryButton(*guide->contentUnavailableView()));

  // Scripted before the network returns, because coming back online starts the load at once.
  store.setFailure(kMainURL, platform::Error::make("com.test", 3));
  network.setReachable(true);
  env.runUntilIdle();
  ASSERT_TRUE(guide->dataSource()->errors());
  // An error shows only a message. The title belongs to the offline state and must not linger.
  EXPECT_FALSE(guide->contentUnavailableTitle());
  EXPECT_EQ(guide->contentUnavailableMessage(), VKErrorStrings::genericErrorMessage());
  ASSERT_TRUE(vk_retryButton(*guide->contentUnavailableView()));
  store.setPage(kMainURL, kMainPage);
  // Going offline and online again is what triggers the new load; setting the page does nothing by
  // itself.
  network.setReachable(false);
  env.runUntilIdle();
  network.setReachable(true);
  env.runUntilIdle();
  EXPECT_TRUE(logs.contains("Reloading for reachability change."));
  EXPECT_FALSE(guide->dataSource()->errors());
}

TEST(VKContainerTableViewCell, EmbedsOnlyTheVisiblePartOfTheRow) {
  platform::testing::TaskEnvironment env;
  const auto facilities = testFacilities();
  auto container = VKStationGuideTableViewController::initWithOrigin(facilities, nullptr);
  // Bars of 20 at the top and 10 at the bottom, which the grid receives as content insets.
  container->setLayoutGuideLengths(20, 10);
  auto table = container->tableView();
  table->setFrame({0, 0, 184, 224});
  auto grid = VKStationsCollectionViewController::initWithGenre_origin(facilities, nullptr, nullptr);
  VKContainerTableViewCell cell("FeaturedCell");
  cell.setTableView(table);
  cell.setContainerViewController(container);
  cell.setContentViewController(grid);
  EXPECT_EQ(grid->parentViewController(), container);
  EXPECT_EQ(grid->view()->superview(), cell.contentView());
  // The grid keeps clear of the container's bars.
  EXPECT_EQ(grid->collectionView()->contentInset(), (platform::mediaui::EdgeInsets{20, 0, 10, 0}));
  grid->collectionView()->setContentSize({184, 1000});
  // The row is as high as the grid's content plus 4, so 1000 becomes 1004. The insets are not
  // added.
  EXPECT_EQ(cell.sizeThatFits({184, 0}), (platform::mediaui::Size{184, 1004}));

  cell.contentView()->setFrame({0, 100, 184, 1000});  // the row starts 100 points down the table
  cell.didMoveToWindow(true);
  // The cell follows the table's offset only while it is in a window.
  EXPECT_TRUE(cell.observesContentOffset());
  cell.layoutSubviews();
  // The table shows 224 points and the row starts at 100, so 224 - 100 = 124 points of the row are
  // visible. Limiting the grid to them keeps it from laying out all 1000.
  EXPECT_EQ(grid->view()->frame(), (platform::mediaui::Rect{0, 0, 184, 124}));
  // The table does the scrolling; a grid that scrolled as well would fight it for the same
  // gesture.
  EXPECT_FALSE(grid->collectionView()->isScrollEnabled());
  // Scrolling the table moves the grid's window along the row.
  table->setContentOffset({0, 600});
  // At 600 the window begins 600 - 100 = 500 into the row and fills the table's height. The grid's
  // own offset is also 500, so its content appears to stand still within the row.
  EXPECT_EQ(grid->view()->frame(), (platform::mediaui::Rect{0, 500, 184, 224}));
  EXPECT_EQ(grid->collectionView()->contentOffset(), (platform::mediaui::Size{0, 500}));
  // Scrolled past the row: the grid keeps its last window.
  table->setContentOffset({0, 2000});
  // The row ends at 1100, before 2000, so nothing of it is visible and there is no window to
  // compute.
  EXPECT_EQ(grid->view()->frame().y, 500);
  cell.didMoveToWindow(false);
  EXPECT_FALSE(cell.observesContentOffset());
  // Observed, this offset would have moved the grid to 600. It stays at 500 because the cell left
  // the window.
  table->setContentOffset({0, 700});
  EXPECT_EQ(grid->view()->frame().y, 500);

  // Clearing the content undoes both links, parent controller and superview, and an empty cell
  // asks for no space.
  cell.setContentViewController(nullptr);
  EXPECT_FALSE(grid->parentViewController());
  EXPECT_FALSE(grid->view()->superview());
  EXPECT_EQ(cell.sizeThatFits({184, 0}), (platform::mediaui::Size{0, 0}));
}

TEST(VKContainerTableViewCell, WithoutAScrollViewTheEmbeddedViewSizesTheRow) {
  platform::testing::TaskEnvironment env;
  const auto facilities = testFacilities();
  auto container = VKStationGuideTableViewController::initWithOrigin(facilities, nullptr);
  auto table = container->tableView();
  table->setFrame({0, 0, 184, 224});
  auto plain = std::make_shared<platform::mediaui::ViewController>();
  plain->view()->setFittingSize({150, 40});
  plain->view()->setFrame({1, 2, 3, 4});
  VKContainerTableViewCell cell("FeaturedCell");
  cell.setTableView(table);
  cell.setContainerViewController(container);
  cell.setContentViewController(plain);
  // The view's own fitting size is used, again with 4 added to the height: 40 becomes 44.
  EXPECT_EQ(cell.sizeThatFits({184, 0}), (platform::mediaui::Size{150, 44}));
  // Nothing to scroll: its frame is its own.
  cell.contentView()->setFrame({0, 0, 184, 44});
  cell.didMoveToWindow(true);
  cell.layoutSubviews();
  table->setContentOffset({0, 10});
  // The odd frame set above makes a stray write visible. Layout and scrolling both leave it alone.
  EXPECT_EQ(plain->view()->frame(), (platform::mediaui::Rect{1, 2, 3, 4}));
}

TEST(VKStaticFilteredContentLoader, ExposesOneSectionOfItsLoader) {
  platform::testing::TaskEnvironment env;
  class TwoSections : public platform::mediaui::ContentLoader {
   public:
    uint64_t numberOfSections() const override { return 2; }
    // The two sections differ in size, 3 against 1, so a count taken from the wrong one shows.
    uint64_t numberOfItemsInSection(uint64_t s) const override { return s == 1 ? 3 : 1; }
    platform::mediaplayer::ModelObjectRef itemAtIndexPath(const platform::mediaplayer::IndexPath& p) const override {
      auto s = std::make_shared<platform::mediaplayer::RadioStation>();
      s->setName(std::to_string(p.section) + "." + std::to_string(p.item));
      return s;
    }
    bool hasFinishedLoadingContent() const override { return true; }
  };
  VKStaticFilteredContentLoader filtered(std::make_shared<TwoSections>(), 1);
  EXPECT_EQ(filtered.numberOfSections(), 1u);
  // The section passed in is ignored: asked for 7, the loader still answers for its one section.
  EXPECT_EQ(filtered.numberOfItemsInSection(7), 3u);
  auto item = std::dynamic_pointer_cast<platform::mediaplayer::RadioStation>(filtered.itemAtIndexPath({0, 2}));
  // Section 0 outside becomes section 1 inside and the item index passes through, so {0, 2} yields
  // 1.2.
  EXPECT_EQ(item->name(), "1.2");
  EXPECT_TRUE(filtered.hasFinishedLoadingContent());
}
