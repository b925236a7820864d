/*
 * Shows stations as artwork tiles and starts playback of the one that is tapped. With a genre, the
 * screen builds its own store request; with a null genre, it is the grid the guide embeds and
 * supplies with a loader. Whether the genre is null also decides the title and which metrics are
 * recorded. Cells take their name and artwork from the station, through an artwork loader that the
 * factory installs.
 */
#include "apps/radio/VKLogging.h"
#include "apps/radio/VKPlayback.h"
#include "apps/radio/VKScreens.h"
#include "apps/radio/VKStrings.h"

using platform::mediaplayer::IndexPath;
using platform::mediaplayer::ModelObjectRef;
using platform::mediaplayer::RadioStation;
using platform::mediaui::ContentLoader;

platform::mediaui::FlowLayout VKStationsCollectionViewController::defaultLayout() {
  platform::mediaui::FlowLayout layout;
  layout.minimumLineSpacing = 2;
  layout.minimumInteritemSpacing = 2;
  layout.itemSize = platform::mediaui::kGridArtworkFormatSize;
  double side = 0;
  // Picks the left and right inset by device variant: 0 and 1 get 1, 2 and 3 get 0.5, and the rest
  // get none. Variant 2 thus ends up with {0, 0.5, 0, 0.5}.
  switch (platform::mediaui::deviceVariant()) {
    case 0:
    case 1: side = 1; break;
    case 2:
    case 3: side = 0.5; break;
    default: side = 0; break;
  }
  layout.sectionInset = {0, side, 0, side};
  return layout;
}

VKStationsCollectionViewController::VKStationsCollectionViewController(const VKRadioFacilities& facilities,
                                                                       std::shared_ptr<const VKModelRadioGenre> genre,
                                                                       platform::mediaplayer::OriginRef origin)
    : VKReachabilityAwareScreen(defaultLayout()),
      _facilities(facilities),
      genre_(std::move(genre)),
      origin_(std::move(origin)) {}

std::shared_ptr<VKStationsCollectionViewController> VKStationsCollectionViewController::initWithGenre_origin(
    const VKRadioFacilities& facilities, std::shared_ptr<const VKModelRadioGenre> genre,
    platform::mediaplayer::OriginRef origin) {
  auto screen = std::shared_ptr<VKStationsCollectionViewController>(
      new VKStationsCollectionViewController(facilities, std::move(genre), std::move(origin)));
  auto loader = std::make_shared<platform::mediaui::ArtworkLoader>();
  // The same constant sets the layout's item size, so artwork is prepared at the size of a tile;
  // change the two together.
  loader->formatSize = platform::mediaui::kGridArtworkFormatSize;
  screen->setArtworkLoader(loader);
  screen->startObservingReachability(facilities.environmentMonitor);
  return screen;
}

VKStationsCollectionViewController::~VKStationsCollectionViewController() = default;

void VKStationsCollectionViewController::viewDidLoad() { setOnlyMinorDetents(true); }

void VKStationsCollectionViewController::viewDidAppear(bool animated) {
  // The embedded grid has no genre and records nothing here, as the guide already records its own
  // appearance.
  if ((isBeingPresented() || isMovingToParentViewController()) && genre_) {
    _facilities.metricsReporter->recordBrowseWithViewType_origin(11, origin_);
  }
}

std::shared_ptr<platform::mediaui::ArtworkLoader> VKStationsCollectionViewController::artworkLoader() {
  auto loader = ModelRequestCollectionViewController::artworkLoader();
  // Applied on every call, because cell configuration reaches the loader through this getter. It
  // relies on the factory having installed a loader.
  if (platform::mediaui::isStoreDemoMode()) loader->setValueForKeyPath("_format", {90.5, 90.5});
  return loader;
}

std::optional<std::vector<platform::store::ModelRequestRef>>
VKStationsCollectionViewController::modelRequestsForContentLoader(ContentLoader*) {
  auto request = std::make_shared<VKStoreModelRadioRequest>();
  // A null genre gets a fixed label instead of being dereferenced, and is passed on to the request
  // as null.
  request->setLabel("Genre " + (genre_ ? genre_->description() : std::string("(null)")));
  request->setType(VKStoreModelRadioRequestTypeGenre);
  request->setGenre(genre_);
  request->setSaveResponseToCache(true);
  // Demo mode allows cached data every time and leaves the flag alone. Otherwise only the first
  // request may use the cache: the first call sets the flag, and the second leaves the request's
  // cache setting untouched.
  if (platform::mediaui::isStoreDemoMode()) {
    request->setUseCacheIfAvailable(true);
  } else if (!_alreadyUsedCache) {
    request->setUseCacheIfAvailable(true);
    _alreadyUsedCache = true;
  }
  return std::vector<platform::store::ModelRequestRef>{request};
}

std::string VKStationsCollectionViewController::viewControllerTitle() const {
  return genre_ ? genre_->name() : std::string();
}

std::string VKStationsCollectionViewController::classForCellWithReuseIdentifier(const std::string&) const {
  return "ArtworkCollectionViewCell";
}

void VKStationsCollectionViewController::configureCell_withModelObject_atIndexPath(platform::mediaui::Cell& cell,
                                                                                   const ModelObjectRef& object,
                                                                                   const IndexPath&) {
  // An object that is not a station gives a tile with empty text and a null catalog. Both are set
  // explicitly, so a reused cell does not keep the text of its previous station.
  auto station = std::dynamic_pointer_cast<RadioStation>(object);
  cell.cellClass = classForCellWithReuseIdentifier("");
  cell.text = station ? station->name() : std::string();
  artworkLoader()->loadArtwork_intoCell_placeholder(station ? station->artworkCatalog() : nullptr, cell, "station-grid");
}

platform::mediaplayer::ArtworkCatalogRef VKStationsCollectionViewController::artworkLoader_artworkCatalogForItemAtIndexPath(
    const IndexPath& path) {
  auto loader = dataSource();
  // Gives null both without a loader and for an item that is not a station. In the embedded grid
  // the filtering loader swaps in the featured section, so only the item part of the path counts.
  auto station = loader ? std::dynamic_pointer_cast<RadioStation>(loader->itemAtIndexPath(path)) : nullptr;
  return station ? station->artworkCatalog() : nullptr;
}

void VKStationsCollectionViewController::didSelectModelObject_atIndexPath(const ModelObjectRef& object,
                                                                          const IndexPath& path) {
  VKGeneralLog()->logDefault("Did select station from station guide %@", object);
  // Uses the view type under which the screen's appearance was recorded: 11 here for a genre, 9 by
  // the guide for the embedded grid. The index counts within the grid, not within the guide's
  // table.
  _facilities.metricsReporter->recordPlaybackStartWithViewType_index_origin(genre_ ? 11 : 9, path.item, origin_);
  // Remembered so that the guide can clear the selection of its embedded grid when it appears
  // again.
  selectedItems().push_back(path);
  pushNowPlayingViewControllerStartingPlaybackOfIntent_forOrigin_completion(
      VKPlaybackIntent::intentWithStation(std::dynamic_pointer_cast<RadioStation>(object)), origin_, nullptr);
}

void VKStationsCollectionViewController::_retryButtonPressed() {
  VKGeneralLog()->logDefault("Retry button pressed. Reloading stations view.");
  // Has an effect only when the loader does its own loading, as for a genre. The guide's filtering
  // loader ignores the call, and the guide's own retry reloads the data they share.
  if (auto loader = dataSource()) loader->setNeedsReloadContent();
}

