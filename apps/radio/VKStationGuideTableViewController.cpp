/*
 * Fills the station guide from two store requests and keeps its live row and featured row current.
 * The type of a section's first object decides the section's header and whether it folds into a
 * single row, while each object's own type picks its cell. A new response gives the embedded grid
 * a fresh view of the featured section. Configuring the live row arms a timer for the end of the
 * show; when it fires, the table reloads, which configures the row again and arms the timer for
 * the next show. The container cell keeps the grid's view aligned with the visible part of its
 * tall row.
 */
#include "platform/time/clock.h"
#include <algorithm>

#include "apps/radio/VKLogging.h"
#include "apps/radio/VKPlayback.h"
#include "apps/radio/VKScreens.h"
#include "apps/radio/VKStrings.h"

using platform::mediaplayer::IndexPath;
using platform::mediaplayer::ModelObjectRef;
using platform::mediaplayer::RadioStation;
using platform::mediaui::ContentLoader;

namespace {
// An object can pass both this test and isStation(), so code that tells them apart must test for a
// live station first or exclude it, as firstObjectIsFeaturedStation() does. A null object fails
// all three tests, so it counts as no known kind.
bool isLiveStation(const ModelObjectRef& o) { return std::dynamic_pointer_cast<VKModelRadioLiveStation>(o) != nullptr; }
bool isStation(const ModelObjectRef& o) { return std::dynamic_pointer_cast<RadioStation>(o) != nullptr; }
bool isGenre(const ModelObjectRef& o) { return std::dynamic_pointer_cast<VKModelRadioGenre>(o) != nullptr; }
}  // namespace

VKStationGuideTableViewController::VKStationGuideTableViewController(const VKRadioFacilities& facilities,
                                                                     platform::mediaplayer::OriginRef origin)
    : VKReachabilityAwareScreen(1), _facilities(facilities), origin_(std::move(origin)) {}

std::shared_ptr<VKStationGuideTableViewController> VKStationGuideTableViewController::initWithOrigin(
    const VKRadioFacilities& facilities, platform::mediaplayer::OriginRef origin) {
  // Plain new is used because make_shared cannot reach the private constructor. Observation starts
  // only afterwards, since inside the constructor weak_from_this() would still be empty.
  auto guide = std::shared_ptr<VKStationGuideTableViewController>(
      new VKStationGuideTableViewController(facilities, std::move(origin)));
  guide->startObservingReachability(facilities.environmentMonitor);
  return guide;
}

VKStationGuideTableViewController::~VKStationGuideTableViewController() {
  // The handler holds only a weak pointer and would find no guide after this, but cancelling also
  // ends a wait that may have hours left.
  if (_currentLiveShowEndTimer) _currentLiveShowEndTimer->cancel();
}

// Builds fresh request objects on every call; only the two cache flags carry over from one call to
// the next. Outside demo mode the first call lets both requests use cached data and sets the
// flags, and the second call leaves the cache setting of both untouched. Demo mode allows the
// cache every time and does not use up the flags.
std::optional<std::vector<platform::store::ModelRequestRef>>
VKStationGuideTableViewController::modelRequestsForContentLoader(ContentLoader*) {
  const bool demo = platform::mediaui::isStoreDemoMode();
  auto live = std::make_shared<VKStoreModelRadioRequest>();
  live->setLabel("Thrumbo 1");
  live->setType(VKStoreModelRadioRequestTypeThrumbo1);
  live->setSaveResponseToCache(true);
  auto main = std::make_shared<VKStoreModelRadioRequest>();
  main->setLabel("Station Guide");
  main->setType(VKStoreModelRadioRequestTypeStationsMain);
  main->setSaveResponseToCache(true);
  if (demo) {
    live->setUseCacheIfAvailable(true);
    main->setUseCacheIfAvailable(true);
  } else {
    if (!_alreadyUsedCacheForThrumbo1) {
      live->setUseCacheIfAvailable(true);
      _alreadyUsedCacheForThrumbo1 = true;
    }
    if (!_alreadyUsedCache) {
      main->setUseCacheIfAvailable(true);
      _alreadyUsedCache = true;
    }
  }
  return std::vector<platform::store::ModelRequestRef>{live, main};
}

void VKStationGuideTableViewController::contentLoader_didUpdateModelResponseWithChangeDetails(ContentLoader& loader,
                                                                                              bool hasChangeDetails) {
  ModelRequestTableViewController::contentLoader_didUpdateModelResponseWithChangeDetails(loader, hasChangeDetails);
  // The base class has handled the update by now. Passing true makes the grid reload too, if it
  // has been built.
  _updateFeaturedStationsContentLoaderAndReloadData(true);
}

std::string VKStationGuideTableViewController::viewControllerTitle() const {
  if (platform::mediaplayer::sameOrigin(origin_, sharedRadioNowPlayingController()->companionOrigin())) {
    return VKLocalizedString("MENU_ON_CALLIX", "On Callix");
  }
  return VKLocalizedString("MENU_STATIONS", "Stations");
}

// Judges the whole section by its first item. Without a loader, or when that item is null, the
// answer is false.
bool VKStationGuideTableViewController::firstObjectIsFeaturedStation(uint64_t section) const {
  auto loader = dataSource();
  if (!loader) return false;
  auto first = loader->firstItemInSection(section);
  return isStation(first) && !isLiveStation(first);
}

// A featured section becomes one row because that row hosts the whole grid: 12 stations give 1,
// while 12 genres stay 12. An empty section stays at 0, so no row is made for a grid with nothing
// in it.
uint64_t VKStationGuideTableViewController::numberOfItemsInSection(uint64_t section) const {
  uint64_t n = ModelRequestTableViewController::numberOfItemsInSection(section);
  if (n > 0 && firstObjectIsFeaturedStation(section)) return 1;
  return n;
}

// An object of no known kind gets an empty identifier, for which classForCellWithReuseIdentifier()
// has no class.
std::string VKStationGuideTableViewController::cellReuseIdentifierForModelObject_atIndexPath(const ModelObjectRef& object,
                                                                                             const IndexPath&) const {
  if (isLiveStation(object)) return "LiveCell";
  if (isStation(object)) return "FeaturedCell";
  if (isGenre(object)) return "GenreCell";
  return "";
}

std::optional<std::string> VKStationGuideTableViewController::classForCellWithReuseIdentifier(
    const std::string& identifier) const {
  if (identifier == "LiveCell" || identifier == "GenreCell") return "DefaultStyleTableViewCell";
  if (identifier == "FeaturedCell") return "VKContainerTableViewCell";
  return std::nullopt;
}

// The live section goes without a header, as does a section with no first item or one of an
// unknown kind.
std::optional<std::string> VKStationGuideTableViewController::titleForHeaderInSection(uint64_t section) const {
  auto loader = dataSource();
  auto first = loader ? loader->firstItemInSection(section) : nullptr;
  if (!first) return std::nullopt;
  if (isLiveStation(first)) return std::nullopt;
  if (isStation(first)) return VKLocalizedString("STATION_GUIDE_FEATURED", "Featured Stations");
  if (isGenre(first)) return VKLocalizedString("STATION_GUIDE_GENRES", "Genres");
  return std::nullopt;
}

void VKStationGuideTableViewController::configureCell_withModelObject_atIndexPath(platform::mediaui::Cell& cell,
                                                                                  const ModelObjectRef& object,
                                                                                  const IndexPath&) {
  if (auto live = std::dynamic_pointer_cast<VKModelRadioLiveStation>(object)) {
    cell.imageName = live->isFlagshipLiveStation() ? "stations-thrumbo1" : "";
    cell.imageTintedWhite = true;
    // Read once and used for both the text and the timer, so the title shown and the moment of
    // reload belong to the same show.
    auto show = live->currentShow();
    cell.text = show ? show->title : live->name();
    cell.notchBehavior = 0;
    // Called with a null show as well, so that a timer left over from the previous show is
    // cancelled.
    _scheduleEndTimerUpdateWithLiveShow(show);
  } else if (auto genre = std::dynamic_pointer_cast<VKModelRadioGenre>(object)) {
    cell.text = genre->name();
  } else if (isStation(object)) {
    // One cell serves the featured row for good. On later passes the container and content setters
    // see the same screens and return at once, so the grid is not detached and attached again.
    if (!_featuredCell) _featuredCell = std::make_unique<VKContainerTableViewCell>("FeaturedCell");
    // The table has to be set before didMoveToWindow() below, which would otherwise find none and
    // drop the scroll observer.
    _featuredCell->setTableView(tableView());
    _featuredCell->setContainerViewController(shared_from_this());
    _featuredCell->setContentViewController(_featuredStationsCollectionViewController());
    // A loaded view counts as being in a window here. Each pass registers the observer anew and
    // replaces the earlier one.
    _featuredCell->didMoveToWindow(isViewLoaded());
    cell.embedded = _featuredCell->contentViewController();
  }
}

namespace {
// Re-arming for less could spin on a wall clock that has not yet ticked past the end.
constexpr double kVKMinimumEndTimerDelay = 0.001;
}  // namespace

// Keeps at most one timer, set for the end of the show on air. The same show returns at once, so
// configuring the row repeatedly does not restart the wait. A different show cancels the old timer
// first, and a null show leaves none behind. Shows are compared by pointer, so equal data in a new
// object counts as a new show.
void VKStationGuideTableViewController::_scheduleEndTimerUpdateWithLiveShow(VKModelRadioLiveShowRef show) {
  if (show == _currentLiveShow) return;
  if (_currentLiveShowEndTimer) {
    _currentLiveShowEndTimer->cancel();
    _currentLiveShowEndTimer.reset();
  }
  _currentLiveShow = show;
  if (!show) return;
  // A show without an end time counts as already over, so its timer fires right away and triggers
  // a reload. If that reload yields the same show object, the early return above prevents another
  // round.
  double remaining = show->endTime ? show->endTime->timeIntervalSinceDate(platform::Date::now()) : 0;
  std::weak_ptr<ViewController> weak = weak_from_this();
  _currentLiveShowEndTimer = platform::DispatchTimer::create(platform::DispatchQueue::main());
  // The guide owns the timer, which keeps this handler, so a strong pointer to the guide would
  // form a cycle. The show is captured by itself so that the check uses the end time this timer
  // was armed for.
  _currentLiveShowEndTimer->setEventHandler([weak, show] {
    auto s = std::static_pointer_cast<VKStationGuideTableViewController>(weak.lock());
    if (!s || !s->isViewLoaded()) return;
    // The timer counts monotonic time but the show ends on the wall clock, which may have
    // been set back meanwhile: reloading now would keep the same show with no timer left.
    const double left = show->endTime ? show->endTime->timeIntervalSinceDate(platform::Date::now()) : 0;
    // If the clock was set back 60 seconds during the show, left is about 60 and the same timer
    // waits that long again. A rest of 0.0002 seconds is raised to 0.001.
    if (left > 0) {
      s->_currentLiveShowEndTimer->schedule(platform::Clock::secondsToNanos(std::max(left, kVKMinimumEndTimerDelay)));
      return;
    }
    s->reloadData();
    // Reloading reconfigures the live row, which finds the next show.
    (void)s->visibleCells();
  });
  // A show that ended 5 seconds ago gives -5, which is raised to 0 so that the timer fires at
  // once.
  _currentLiveShowEndTimer->schedule(platform::Clock::secondsToNanos(std::max(0.0, remaining)));
  _currentLiveShowEndTimer->resume();
}

std::shared_ptr<VKStationsCollectionViewController> VKStationGuideTableViewController::_featuredStationsCollectionViewController() {
  if (_featuredStationsCollectionViewControllerStorage) return _featuredStationsCollectionViewControllerStorage;
  auto grid = VKStationsCollectionViewController::initWithGenre_origin(_facilities, nullptr, origin_);
  auto layout = grid->layout();
  // The default layout can carry side insets on some device variants; clearing them lets the tiles
  // reach the edges of the row.
  layout.sectionInset = {};
  grid->setLayout(layout);
  // Must be stored before the next call, which returns without doing anything while no grid is
  // stored.
  _featuredStationsCollectionViewControllerStorage = grid;
  _updateFeaturedStationsContentLoaderAndReloadData(false);
  return grid;
}

// Points the grid at the first section of featured stations. With the sections live, stations,
// genres, the search stops at index 1. If the loader, the grid or such a section is missing, the
// grid keeps the loader it had.
void VKStationGuideTableViewController::_updateFeaturedStationsContentLoaderAndReloadData(bool reload) {
  auto loader = dataSource();
  if (!loader || !_featuredStationsCollectionViewControllerStorage) return;
  std::optional<uint64_t> found;
  for (uint64_t s = 0; s < loader->numberOfSections(); ++s) {
    if (firstObjectIsFeaturedStation(s)) {
      found = s;
      break;
    }
  }
  if (!found) return;
  auto grid = _featuredStationsCollectionViewControllerStorage;
  _featuredStationsContentLoader = std::make_shared<VKStaticFilteredContentLoader>(loader, static_cast<int64_t>(*found));
  _featuredStationsContentLoader->setDelegate(grid);
  grid->setContentLoader(_featuredStationsContentLoader);
  grid->setNeedsContentLoaderUpdate();
  // The adapter's own code reports no responses, so the grid is told here directly, once its new
  // loader and delegate are in place.
  grid->contentLoader_didUpdateModelResponseWithChangeDetails(*_featuredStationsContentLoader, false);
  if (reload) grid->reloadData();
}

void VKStationGuideTableViewController::viewWillAppear(bool animated) {
  ModelRequestTableViewController::viewWillAppear(animated);
  // The embedded grid's selection is cleared from here when the guide comes back on screen, if the
  // grid's own setting asks for it.
  if (auto grid = _featuredStationsCollectionViewControllerStorage) {
    if (grid->clearsSelectionOnViewWillAppear()) grid->selectedItems().clear();
  }
}

void VKStationGuideTableViewController::viewDidAppear(bool animated) {
  // Limits the metric to the guide's arrival on screen, so coming back from a screen pushed on top
  // of it does not count as another visit.
  if (isBeingPresented() || isMovingToParentViewController()) {
    _facilities.metricsReporter->recordBrowseWithViewType_origin(9, origin_);
  }
}

void VKStationGuideTableViewController::didSelectModelObject_atIndexPath(const ModelObjectRef& object,
                                                                         const IndexPath& path) {
  if (auto station = std::dynamic_pointer_cast<RadioStation>(object)) {
    VKGeneralLog()->logDefault("Did select live station from station guide %@", object);
    _facilities.metricsReporter->recordPlaybackStartWithViewType_index_origin(10, path.item, origin_);
    pushNowPlayingViewControllerStartingPlaybackOfIntent_forOrigin_completion(VKPlaybackIntent::intentWithStation(station),
                                                                             origin_, nullptr);
  } else if (auto genre = std::dynamic_pointer_cast<VKModelRadioGenre>(object)) {
    VKGeneralLog()->logDefault("Did select genre from station guide %@", object);
    // Without a navigation controller a tap on a genre is logged and has no further effect.
    if (auto nav = navigationController()) {
      nav->pushViewController_animated(
          VKStationsCollectionViewController::initWithGenre_origin(_facilities, genre, origin_), true);
    }
  }
}

void VKStationGuideTableViewController::_retryButtonPressed() {
  VKGeneralLog()->logDefault("Retry button pressed. Reloading station guide view.");
  if (auto loader = dataSource()) loader->setNeedsReloadContent();
}

VKContainerTableViewCell::VKContainerTableViewCell(std::string reuseIdentifier)
    : reuseIdentifier_(std::move(reuseIdentifier)) {}

// Detaches the embedded screen, which would otherwise stay a child of the container after the cell
// is gone.
VKContainerTableViewCell::~VKContainerTableViewCell() { _removeContentViewController(); }

void VKContainerTableViewCell::setContainerViewController(const std::shared_ptr<platform::mediaui::ViewController>& container) {
  if (containerViewController_.lock() == container) return;
  _removeContentViewController();
  containerViewController_ = container;
  _addContentViewController();
}

void VKContainerTableViewCell::setContentViewController(const std::shared_ptr<platform::mediaui::ViewController>& content) {
  if (contentViewController_ == content) return;
  // Has to run before the pointer changes, as it works on the stored screen; the old one would
  // otherwise remain attached.
  _removeContentViewController();
  contentViewController_ = content;
  _addContentViewController();
}

// Null for a screen that is neither a grid nor a table. Sizing then asks the view itself, and the
// frame is left alone.
platform::mediaui::ScrollViewRef VKContainerTableViewCell::_contentScrollView() const {
  if (auto grid = std::dynamic_pointer_cast<platform::mediaui::ModelRequestCollectionViewController>(contentViewController_)) {
    return grid->collectionView();
  }
  if (auto table = std::dynamic_pointer_cast<platform::mediaui::ModelRequestTableViewController>(contentViewController_)) {
    return table->tableView();
  }
  return nullptr;
}

void VKContainerTableViewCell::_addContentViewController() {
  auto container = containerViewController_.lock();
  if (!contentViewController_ || !container) return;
  container->addChildViewController(contentViewController_);
  contentView_->addSubview(contentViewController_->view());
  if (contentViewController_->automaticallyAdjustsScrollViewInsets()) {
    if (auto scroll = _contentScrollView()) {
      scroll->setContentInset({container->topLayoutGuideLength(), 0, container->bottomLayoutGuideLength(), 0});
    }
  }
}

void VKContainerTableViewCell::_removeContentViewController() {
  // The parent check makes repeated calls harmless, including one before the content was ever
  // attached.
  if (!contentViewController_ || !contentViewController_->parentViewController()) return;
  contentViewController_->view()->removeFromSuperview();
  contentViewController_->removeFromParentViewController();
}

// Uses the full content size and not the visible size, so the row grows tall enough for the whole
// grid. The extra 4 applies only to a size that is not zero: 320 by 600 becomes 320 by 604, while
// 0 by 0 stays as it is.
platform::mediaui::Size VKContainerTableViewCell::sizeThatFits(platform::mediaui::Size size) const {
  platform::mediaui::Size fitting;
  if (auto scroll = _contentScrollView()) {
    fitting = scroll->contentSize();
  } else if (contentViewController_) {
    fitting = contentViewController_->view()->sizeThatFits(size);
  }
  if (fitting.width != 0 || fitting.height != 0) fitting.height += 4;
  return fitting;
}

void VKContainerTableViewCell::didMoveToWindow(bool inWindow) {
  auto table = _tableView.lock();
  if (!inWindow || !table) {
    _tableViewContentOffsetObserver.reset();
    return;
  }
  // The observer goes with the cell (its token is the cell's), so it never outlives it.
  _tableViewContentOffsetObserver =
      table->observeContentOffset([this](const platform::mediaui::Size&) { _handleTableViewContentOffsetChanged(); });
}

// Sizes the embedded view to the part of the row on screen and scrolls its content by the same
// distance, so even a very tall grid needs a view no larger than the table's visible area.
void VKContainerTableViewCell::_updateContentViewControllerFrame() {
  auto scroll = _contentScrollView();
  auto table = _tableView.lock();
  if (!scroll || !table) return;
  // The table's visible bounds in the content view's coordinates, cut to the content view.
  const auto& own = contentView_->frame();
  const auto bounds = table->bounds();
  // With the row at y 1000, 2000 high, and the table 480 high and scrolled to 1500, visible starts
  // at y 500 and part is 480 high. Scrolled to 800, visible starts at -200, so part starts at 0
  // and is 280 high.
  platform::mediaui::Rect visible{bounds.x - own.x, bounds.y - own.y, bounds.width, bounds.height};
  platform::mediaui::Rect part = visible.intersection({0, 0, own.width, own.height});
  if (part.isEmpty()) return;
  // Frame and offset cancel out: with part.y = 500, a tile at 600 in the grid's content is drawn
  // 100 below the frame's top, which is again 600 within the row.
  contentViewController_->view()->setFrame(part);
  scroll->setContentOffset({part.x, part.y});
  // Scrolling belongs to the outer table; if the grid scrolled as well, it would move away from
  // the offset just set.
  scroll->setScrollEnabled(false);
}
