/*
 * Declares the radio app's screens and the two adapters that let one screen sit inside another.
 * Each screen tells its content loader which store requests to run, then fills a cell and handles
 * a tap for the objects that come back. The guide nests a station grid in one table row: a
 * filtering loader narrows the guide's own data source to the featured section, and a container
 * cell hosts the grid's view. The grid and the guide come from static factories, which start
 * reachability observation only once a shared pointer owns the screen.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/radio/VKRadioFacilities.h"
#include "apps/radio/VKRadioModels.h"
#include "apps/radio/VKReachabilityAwareScreen.h"
#include "apps/radio/VKStoreModelRadioRequest.h"
#include "platform/dispatch/timer.h"
#include "platform/mediaplayer/playback.h"
#include "platform/mediaui/application.h"
#include "platform/mediaui/screens.h"
#include "platform/networkmonitor/networkmonitor.h"
#include "platform/notificationcenter/notification_center.h"

inline constexpr double kVKMinimumReloadInterval = 480;
inline constexpr double kVKCachePrelaunchTimeout = 180;
inline constexpr const char* kVKCachePrelaunchTaskName = "CachePrelaunch";

// The app's root screen: stations chosen for the user. It runs its cache prelaunch as a
// background task of the application it is handed, held weakly as the application owns it.
class VKTopLevelCollectionViewController
    : public VKReachabilityAwareScreen<platform::mediaui::TopLevelCollectionViewController> {
 public:
  // The constructor is private, so outside code gets an instance here, already owned by a shared
  // pointer.
  static std::shared_ptr<VKTopLevelCollectionViewController> create(
      const VKRadioFacilities& facilities, std::weak_ptr<platform::mediaui::Application> application);
  ~VKTopLevelCollectionViewController() override;
  std::string className() const override { return "VKTopLevelCollectionViewController"; }

  std::optional<std::vector<platform::store::ModelRequestRef>> modelRequestsForContentLoader(
      platform::mediaui::ContentLoader* loader) override;
  void contentLoaderWillBeginLoadingContent(platform::mediaui::ContentLoader& loader) override;
  void contentLoaderDidFinishLoadingContent(platform::mediaui::ContentLoader& loader) override;
  std::string viewControllerTitle() const override;
  void configureCell_withModelObject_atIndexPath(platform::mediaui::Cell& cell, const platform::mediaplayer::ModelObjectRef& object,
                                                 const platform::mediaplayer::IndexPath& path) override;
  void didSelectModelObject_atIndexPath(const platform::mediaplayer::ModelObjectRef& object,
                                        const platform::mediaplayer::IndexPath& path) override;
  std::shared_ptr<platform::mediaui::ArtworkLoader> artworkLoader() override;
  platform::mediaplayer::ArtworkCatalogRef artworkLoader_artworkCatalogForItemAtIndexPath(const platform::mediaplayer::IndexPath& path);
  std::optional<std::string> contentUnavailableMessage() override;
  float heightForContentUnavailableViewInTopLevelCollectionViewController(
      const platform::mediaui::TopLevelCollectionViewController& screen) override;
  bool topLevelCollectionViewControllerShouldShowMenu(const platform::mediaui::TopLevelCollectionViewController& screen) override;
  std::shared_ptr<platform::mediaui::MenuTableViewController> viewControllerForMenu() override;

  // Returns the value last stored in the field and looks nothing up, so it can differ from what
  // _activeStoreAccountDSIDNow() returns at the same moment.
  uint64_t activeStoreAccountDSID() const { return _activeStoreAccountDSID; }
  // Running means that an identifier is held. Code that ends the task must put
  // kInvalidBackgroundTask back in the field, or this keeps answering true.
  bool isCachePrelaunchTaskRunning() const { return _cachePrelaunchTaskIdentifier != platform::mediaui::kInvalidBackgroundTask; }
  const std::optional<platform::Date>& lastReloadDate() const { return _lastReloadDate; }
  const platform::mediaui::MenuItemRef& stationsMenuItem() const { return _stationsMenuItem; }

  void _retryButtonPressed() override;
  bool _cacheHasTopLevelContent();
  void _startCachePrelaunchBackgroundTask();
  void _endCachePrelaunchBackgroundTask();
  void _didFinishRequestWithType(uint32_t type);
  void _handleAccountStoreDidChangeNotification();
  void _handleSubscriptionStatusDidChangeNotification(const platform::Notification& notification);
  void _handleApplicationWillEnterForegroundNotification();

  // Whether a finished load has been reported to the test harness in this process.
  static void resetFinishLoadingReportForTesting();

 private:
  VKTopLevelCollectionViewController(const VKRadioFacilities& facilities,
                                     std::weak_ptr<platform::mediaui::Application> application);
  void init();
  uint64_t _activeStoreAccountDSIDNow() const;

  void reachabilityDidChange() override;

  VKRadioFacilities _facilities;
  std::weak_ptr<platform::mediaui::Application> _application;

  uint64_t _activeStoreAccountDSID = 0;
  bool _alreadyUsedCache = false;
  platform::mediaui::BackgroundTaskIdentifier _cachePrelaunchTaskIdentifier = platform::mediaui::kInvalidBackgroundTask;
  bool _didFinishTopLevelRequest = false;
  // Empty until a date is first stored, so readers must treat "no date yet" as a case of its own.
  std::optional<platform::Date> _lastReloadDate;
  std::shared_ptr<platform::mediaui::MenuTableViewController> _menuTableViewController;
  platform::mediaui::MenuItemRef _stationsMenuItem;
  std::shared_ptr<platform::DispatchTimer> _prelaunchTimer;
  std::vector<platform::NotificationCenter::ObserverTokenRef> _observers;
  int _recentlyPlayedToken = -1;
};

// Stations as a grid of artwork tiles, of one genre or (without one) the guide's featured ones.
class VKStationsCollectionViewController
    : public VKReachabilityAwareScreen<platform::mediaui::ModelRequestCollectionViewController> {
 public:
  // A null genre is valid and gives the grid that the guide embeds: it has an empty title and
  // records no browse metric of its own. The origin is fixed for the life of the grid and goes
  // with its metrics and playback.
  static std::shared_ptr<VKStationsCollectionViewController> initWithGenre_origin(
      const VKRadioFacilities& facilities, std::shared_ptr<const VKModelRadioGenre> genre,
      platform::mediaplayer::OriginRef origin);
  ~VKStationsCollectionViewController() override;
  std::string className() const override { return "VKStationsCollectionViewController"; }

  // Static because the constructor passes the result to the base class, at a point where no member
  // of this screen exists yet.
  static platform::mediaui::FlowLayout defaultLayout();

  const std::shared_ptr<const VKModelRadioGenre>& genre() const { return genre_; }
  const platform::mediaplayer::OriginRef& origin() const { return origin_; }

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  std::shared_ptr<platform::mediaui::ArtworkLoader> artworkLoader() override;
  std::optional<std::vector<platform::store::ModelRequestRef>> modelRequestsForContentLoader(
      platform::mediaui::ContentLoader* loader) override;
  std::string viewControllerTitle() const override;
  std::string classForCellWithReuseIdentifier(const std::string& identifier) const override;
  void configureCell_withModelObject_atIndexPath(platform::mediaui::Cell& cell, const platform::mediaplayer::ModelObjectRef& object,
                                                 const platform::mediaplayer::IndexPath& path) override;
  platform::mediaplayer::ArtworkCatalogRef artworkLoader_artworkCatalogForItemAtIndexPath(const platform::mediaplayer::IndexPath& path);
  void didSelectModelObject_atIndexPath(const platform::mediaplayer::ModelObjectRef& object,
                                        const platform::mediaplayer::IndexPath& path) override;
  void _retryButtonPressed() override;

 private:
  VKStationsCollectionViewController(const VKRadioFacilities& facilities,
                                     std::shared_ptr<const VKModelRadioGenre> genre,
                                     platform::mediaplayer::OriginRef origin);

  VKRadioFacilities _facilities;
  std::shared_ptr<const VKModelRadioGenre> genre_;
  platform::mediaplayer::OriginRef origin_;
  // Set when the first request outside demo mode is built. From then on requests no longer ask for
  // cached data, so a retry does not ask for the same stored response again.
  bool _alreadyUsedCache = false;
};

// Exposes one section of another loader; the wrapped loader does the loading.
class VKStaticFilteredContentLoader : public platform::mediaui::ContentLoader {
 public:
  // The loader may be null: the adapter then reports no items, no responses and no errors, and is
  // neither loading nor finished.
  VKStaticFilteredContentLoader(platform::mediaui::ContentLoaderRef loader, int64_t section)
      : _contentLoader(std::move(loader)), _section(section) {}
  std::string className() const override { return "VKStaticFilteredContentLoader"; }
  bool isLoadingContent() const override { return _contentLoader && _contentLoader->isLoadingContent(); }
  bool hasFinishedLoadingContent() const override { return _contentLoader && _contentLoader->hasFinishedLoadingContent(); }
  std::optional<std::vector<platform::ErrorRef>> errors() const override {
    return _contentLoader ? _contentLoader->errors() : std::nullopt;
  }
  std::vector<platform::store::ModelResponseRef> modelResponses() const override {
    return _contentLoader ? _contentLoader->modelResponses() : std::vector<platform::store::ModelResponseRef>{};
  }
  // One section is reported even without a wrapped loader; a missing source shows up as an item
  // count of zero instead.
  uint64_t numberOfSections() const override { return 1; }
  // The caller's section is ignored in favour of the fixed one: with _section = 2, asking about
  // section 0 returns the wrapped loader's count for section 2. The sign test comes first because
  // the wrapped call takes an unsigned number, where -1 would turn into a huge index. The question
  // goes to the loader and not to the guide, so the guide's folding of this section into one row
  // does not reduce the count.
  uint64_t numberOfItemsInSection(uint64_t) const override {
    return _contentLoader && _section >= 0 ? _contentLoader->numberOfItemsInSection(_section) : 0;
  }
  // Swaps the section and keeps the item, so path {0, 3} with _section = 2 reads {2, 3} from the
  // wrapped loader. The item index is passed on as it is and should lie below the count above.
  platform::mediaplayer::ModelObjectRef itemAtIndexPath(const platform::mediaplayer::IndexPath& path) const override {
    return _contentLoader ? _contentLoader->itemAtIndexPath({_section, path.item}) : nullptr;
  }
  // Both reload calls end here and do not reach the wrapped loader. The guide uses that loader too
  // and is the one to reload it; passing a reload on from the grid would refetch the whole guide.
  void setNeedsReloadContent() override {}
  void reloadContentIfNeeded() override {}
  int64_t section() const { return _section; }

 private:
  // Shared with the guide, which reads its own rows from the same loader; this reference keeps it
  // alive for as long as the adapter exists.
  platform::mediaui::ContentLoaderRef _contentLoader;
  // Has no setter. The featured section can have another index in the next response, so the guide
  // builds a new adapter for each update.
  int64_t _section;
};

// A table cell that embeds another screen and gives it only the visible part of the row.
class VKContainerTableViewCell {
 public:
  explicit VKContainerTableViewCell(std::string reuseIdentifier);
  ~VKContainerTableViewCell();
  const std::string& reuseIdentifier() const { return reuseIdentifier_; }

  // This and the next setter may be called in either order. The content is attached only when both
  // screens are present, and passing the screen that is already set changes nothing.
  void setContainerViewController(const std::shared_ptr<platform::mediaui::ViewController>& container);
  void setContentViewController(const std::shared_ptr<platform::mediaui::ViewController>& content);
  // Null before a container is set and again once it has been destroyed, as the cell does not keep
  // it alive.
  std::shared_ptr<platform::mediaui::ViewController> containerViewController() const { return containerViewController_.lock(); }
  const std::shared_ptr<platform::mediaui::ViewController>& contentViewController() const { return contentViewController_; }

  // The cell's content view, framed in the table's content coordinates, and the table
  // that shows the cell.
  const platform::mediaui::ViewRef& contentView() const { return contentView_; }
  // Call this before didMoveToWindow(), which registers its scroll observer on the table stored
  // here. Setting another table does not by itself move an existing observer over to it.
  void setTableView(const platform::mediaui::ScrollViewRef& table) { _tableView = table; }

  platform::mediaui::Size sizeThatFits(platform::mediaui::Size size) const;
  // Layout and scrolling of the table share one routine, so the embedded view is placed by the
  // same rule whichever of them happens.
  void layoutSubviews() { _updateContentViewControllerFrame(); }
  void didMoveToWindow(bool inWindow);
  bool observesContentOffset() const { return _tableViewContentOffsetObserver != nullptr; }

 private:
  void _addContentViewController();
  void _removeContentViewController();
  platform::mediaui::ScrollViewRef _contentScrollView() const;
  void _handleTableViewContentOffsetChanged() { _updateContentViewControllerFrame(); }
  void _updateContentViewControllerFrame();

  std::string reuseIdentifier_;
  // Weak because the guide owns this cell and is also its container: a strong pointer here would
  // form a cycle, and neither would ever be destroyed.
  std::weak_ptr<platform::mediaui::ViewController> containerViewController_;
  std::shared_ptr<platform::mediaui::ViewController> contentViewController_;
  platform::mediaui::ViewRef contentView_ = platform::mediaui::View::create();
  // Locked at each use. Once the table is gone, frame updates are skipped and no observer is
  // registered.
  std::weak_ptr<platform::mediaui::ScrollView> _tableView;
  // Non-null while scrolling of the table drives the frame updates. It is the last member and so
  // the first to be destroyed, which ends the observation before the members its callback reads go
  // away.
  std::shared_ptr<void> _tableViewContentOffsetObserver;
};

// The station guide of one origin: the live station, the featured grid and the genres.
class VKStationGuideTableViewController
    : public VKReachabilityAwareScreen<platform::mediaui::ModelRequestTableViewController> {
 public:
  static std::shared_ptr<VKStationGuideTableViewController> initWithOrigin(const VKRadioFacilities& facilities,
                                                                           platform::mediaplayer::OriginRef origin);
  ~VKStationGuideTableViewController() override;
  std::string className() const override { return "VKStationGuideTableViewController"; }

  const platform::mediaplayer::OriginRef& origin() const { return origin_; }
  // Replaces only the stored origin. Nothing is reloaded, and a featured grid that has already
  // been built keeps the origin it was created with.
  void setOrigin(platform::mediaplayer::OriginRef origin) { origin_ = std::move(origin); }

  std::optional<std::vector<platform::store::ModelRequestRef>> modelRequestsForContentLoader(
      platform::mediaui::ContentLoader* loader) override;
  void contentLoader_didUpdateModelResponseWithChangeDetails(platform::mediaui::ContentLoader& loader,
                                                             bool hasChangeDetails) override;
  std::string viewControllerTitle() const override;
  uint64_t numberOfItemsInSection(uint64_t section) const override;
  std::string cellReuseIdentifierForModelObject_atIndexPath(const platform::mediaplayer::ModelObjectRef& object,
                                                            const platform::mediaplayer::IndexPath& path) const override;
  std::optional<std::string> classForCellWithReuseIdentifier(const std::string& identifier) const override;
  std::optional<std::string> titleForHeaderInSection(uint64_t section) const override;
  void configureCell_withModelObject_atIndexPath(platform::mediaui::Cell& cell, const platform::mediaplayer::ModelObjectRef& object,
                                                 const platform::mediaplayer::IndexPath& path) override;
  void didSelectModelObject_atIndexPath(const platform::mediaplayer::ModelObjectRef& object,
                                        const platform::mediaplayer::IndexPath& path) override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;

  void _retryButtonPressed() override;
  std::shared_ptr<VKStationsCollectionViewController> _featuredStationsCollectionViewController();
  void _updateFeaturedStationsContentLoaderAndReloadData(bool reload);
  void _scheduleEndTimerUpdateWithLiveShow(VKModelRadioLiveShowRef show);
  const VKModelRadioLiveShowRef& currentLiveShow() const { return _currentLiveShow; }
  const std::shared_ptr<VKStaticFilteredContentLoader>& featuredStationsContentLoader() const {
    return _featuredStationsContentLoader;
  }

 private:
  VKStationGuideTableViewController(const VKRadioFacilities& facilities, platform::mediaplayer::OriginRef origin);
  bool firstObjectIsFeaturedStation(uint64_t section) const;

  VKRadioFacilities _facilities;
  platform::mediaplayer::OriginRef origin_;
  // One flag per request of the guide. Both are set in the first pass outside demo mode, after
  // which neither request asks for cached data.
  bool _alreadyUsedCache = false;
  bool _alreadyUsedCacheForThrumbo1 = false;
  // Built when the featured row is first configured, then kept for the guide's lifetime, so
  // configuring the row again shows the same grid with its selection.
  std::shared_ptr<VKStationsCollectionViewController> _featuredStationsCollectionViewControllerStorage;
  // Replaced as a whole when a response has a featured section and the grid exists; otherwise the
  // previous one stays.
  std::shared_ptr<VKStaticFilteredContentLoader> _featuredStationsContentLoader;
  // The show the end timer was armed for, or null when the live row has none. It is compared by
  // pointer to decide whether a new timer is needed.
  VKModelRadioLiveShowRef _currentLiveShow;
  // Exists exactly while _currentLiveShow is set; both change together in
  // _scheduleEndTimerUpdateWithLiveShow().
  std::shared_ptr<platform::DispatchTimer> _currentLiveShowEndTimer;
  // Declared last so that it is destroyed first: its destructor detaches the grid while the
  // guide's other members still exist.
  std::unique_ptr<VKContainerTableViewCell> _featuredCell;  // the grid row's cell
};
