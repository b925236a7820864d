/*
 * Runs the media UI's list screens, menu and now-playing screen, and renders each as lines of
 * text. A model-request screen adopts a loader in setNeedsContentLoaderUpdate; from then on rows,
 * taps and rendering read that adopted loader, and work queued for loaded data waits until it
 * reports that it has finished. Starting playback from a screen goes through the shared
 * PlaybackAppController, which builds the now-playing screen, records what was started and hands
 * the intent to the media player's playback controller. Rendering builds its cells afresh on each
 * call, through the same configuration hook that subclasses override.
 */
#include "platform/mediaui/screens.h"

#include "platform/dispatch/queue.h"
#include "platform/runtime/format.h"

namespace platform::mediaui {

// Creates the default loader on first use and keeps it in base_. The screen registers itself as
// delegate through shared_from_this(), so a shared_ptr must already own it; calling this from a
// constructor would throw. The dynamic cast is needed because ContentLoaderDelegate is a separate
// base of this class.
ContentLoaderRef ModelRequestViewController::baseContentLoader() {
  if (!base_) {
    base_ = std::make_shared<ModelRequestContentLoader>();
    base_->setDelegate(std::dynamic_pointer_cast<ContentLoaderDelegate>(shared_from_this()));
  }
  return base_;
}

ContentLoaderRef ModelRequestViewController::contentLoader() { return baseContentLoader(); }

// Replaces base_ only. Rows and rendering keep using current_ until setNeedsContentLoaderUpdate()
// runs, which viewWillAppear also does.
void ModelRequestViewController::setContentLoader(ContentLoaderRef loader) {
  base_ = std::move(loader);
  // A loader that arrives with a delegate keeps it; the screen fills the role only when it is
  // vacant.
  if (base_ && !base_->delegate()) {
    base_->setDelegate(std::dynamic_pointer_cast<ContentLoaderDelegate>(shared_from_this()));
  }
}

// Compares the answer of contentLoader() with the adopted loader and starts a load only when it is
// a different object. An unchanged loader is left alone, though the call is still counted. A null
// answer clears current_, after which the screen has no rows and renders as loading.
void ModelRequestViewController::setNeedsContentLoaderUpdate() {
  auto loader = contentLoader();
  ++contentUpdates_;
  if (loader == current_) return;
  current_ = loader;
  if (current_) current_->reloadContentIfNeeded();
}

std::shared_ptr<ContentUnavailableView> ModelRequestViewController::contentUnavailableView() {
  if (!unavailableView_) unavailableView_ = std::make_shared<ContentUnavailableView>();
  return unavailableView_;
}

// Does nothing before a loader is adopted or when the loader has no object at the path, so
// didSelectModelObject_atIndexPath always gets a non-null object.
void ModelRequestViewController::selectItemAtIndexPath(const mediaplayer::IndexPath& path) {
  if (!current_) return;
  auto object = current_->itemAtIndexPath(path);
  if (object) didSelectModelObject_atIndexPath(object, path);
}

std::shared_ptr<ArtworkLoader> ModelRequestViewController::artworkLoader() {
  if (!artworkLoader_) artworkLoader_ = std::make_shared<ArtworkLoader>();
  return artworkLoader_;
}

void pushNowPlayingViewControllerStartingPlaybackOfIntent(ViewController& from, const mediaplayer::PlaybackIntentRef& intent,
                                                          const mediaplayer::OriginRef& origin,
                                                          std::function<void()> completion) {
  auto& controller = PlaybackAppController::shared();
  // This comes first so that the intent already carries its activity info when the screen factory
  // and the playback call receive it. A null intent makes the cast yield null and skips the step.
  if (auto* reporting = dynamic_cast<PlayActivityReporting*>(intent.get())) {
    reporting->configurePlayActivityInfoWithViewController(from);
  }
  // The screen is made before playback starts but pushed after it. Playback goes ahead even if no
  // screen can be made or `from` has no navigation controller.
  auto screen = controller.makeNowPlayingViewController(intent, false, origin);
  controller.playIntent_onOrigin(intent, origin);
  auto nav = from.navigationController();
  if (nav && screen) {
    nav->pushViewController_animated(screen, true, std::move(completion));
  } else if (completion) {
    // With nothing to push, the completion still runs, posted to the main queue so that it is not
    // called before this function returns to a caller on that queue.
    DispatchQueue::main()->async(std::move(completion));
  }
}

void ModelRequestViewController::pushNowPlayingViewControllerStartingPlaybackOfIntent_forOrigin_completion(
    const mediaplayer::PlaybackIntentRef& intent, const mediaplayer::OriginRef& origin, std::function<void()> completion) {
  pushNowPlayingViewControllerStartingPlaybackOfIntent(*this, intent, origin, std::move(completion));
}

void ModelRequestViewController::viewWillAppear(bool animated) {
  setNeedsContentLoaderUpdate();
  // Needed for the case where the loader has not changed: setNeedsContentLoaderUpdate() then
  // returns early without asking for a reload.
  if (current_) current_->reloadContentIfNeeded();
}

// Runs the block once the adopted loader has content, adopting a loader first if there is none.
// The block is posted or stored, not called inline, so callers can rely on this method returning
// first. An empty block is dropped.
void ModelRequestViewController::performWhenDataLoaded(std::function<void()> block) {
  if (!block) return;
  if (!current_) setNeedsContentLoaderUpdate();
  // Both checks matter: a loader that finished once may be loading again, and the block then waits
  // for the new result.
  if (current_ && current_->hasFinishedLoadingContent() && !current_->isLoadingContent()) {
    DispatchQueue::main()->async(std::move(block));
  } else {
    whenLoaded_.push_back(std::move(block));
  }
}

void ModelRequestViewController::contentLoaderDidFinishLoadingContent(ContentLoader& loader) {
  // A loader that was replaced may still finish. Its notice is ignored, so blocks queued while it
  // was current stay in whenLoaded_ until the loader now adopted finishes.
  if (&loader != current_.get()) return;
  // The list is emptied before anything is posted, so each block is posted once and a later finish
  // starts with a fresh list. clear() is there because a moved-from vector has no guaranteed
  // contents.
  auto blocks = std::move(whenLoaded_);
  whenLoaded_.clear();
  for (auto& b : blocks) DispatchQueue::main()->async(std::move(b));
}

void ModelRequestViewController::contentLoader_didUpdateModelResponseWithChangeDetails(ContentLoader&, bool) {}

uint64_t ModelRequestViewController::rowsInSection(uint64_t section) const {
  return current_ ? current_->numberOfItemsInSection(section) : 0;
}

// Builds a cell for every row of every section, not just those on screen. Two sections of 2 and 3
// rows give 5 cells, in the order (0,0), (0,1), (1,0), (1,1), (1,2). The const_cast is needed
// because configureCell_withModelObject_atIndexPath is a non-const hook.
std::vector<Cell> ModelRequestViewController::visibleCells() const {
  std::vector<Cell> cells;
  if (!current_) return cells;
  auto* self = const_cast<ModelRequestViewController*>(this);
  for (uint64_t s = 0; s < current_->numberOfSections(); ++s) {
    for (uint64_t i = 0; i < rowsInSection(s); ++i) {
      mediaplayer::IndexPath path{static_cast<int64_t>(s), static_cast<int64_t>(i)};
      Cell cell;
      self->configureCell_withModelObject_atIndexPath(cell, current_->itemAtIndexPath(path), path);
      cells.push_back(std::move(cell));
    }
  }
  return cells;
}

// The title line always comes first; ModelRequestTableViewController::render() depends on that
// when it drops the first line of an embedded screen. After it come the loading mark, the cells,
// or the unavailable texts and buttons.
std::vector<std::string> ModelRequestViewController::render() const {
  auto* self = const_cast<ModelRequestViewController*>(this);
  std::vector<std::string> lines{"[" + className() + "] " + viewControllerTitle()};
  // Loading is shown only while no earlier load has finished. During a reload after that, the
  // loader's rows stay visible. A screen without a loader counts as loading too.
  if (!current_ || (!current_->hasFinishedLoadingContent() && current_->isLoadingContent())) {
    lines.push_back("  (loading)");
    return lines;
  }
  auto cells = visibleCells();
  if (cells.empty()) {
    auto title = self->contentUnavailableTitle();
    auto message = self->contentUnavailableMessage();
    auto view = self->contentUnavailableView();
    if (title) lines.push_back("  " + *title);
    if (message) lines.push_back("  " + *message);
    for (const auto& b : view->subviews) lines.push_back("  <" + b->title + ">");
    return lines;
  }
  for (const auto& c : cells) lines.push_back("  - " + c.describe());
  return lines;
}

// Reads the visibility stored in each item and does not re-evaluate it; call updateVisibility() on
// the items first if their conditions may have changed.
size_t MenuTableViewController::visibleItemCount() const {
  size_t n = 0;
  for (const auto& section : sections) {
    for (const auto& item : section) {
      if (item && item->isVisible()) ++n;
    }
  }
  return n;
}

std::vector<std::string> MenuTableViewController::render() const {
  std::vector<std::string> lines{"[Menu]"};
  for (const auto& section : sections) {
    for (const auto& item : section) {
      if (item && item->isVisible()) lines.push_back("  * " + item->text);
    }
  }
  return lines;
}

uint64_t ModelRequestTableViewController::numberOfItemsInSection(uint64_t section) const {
  auto loader = dataSource();
  return loader ? loader->numberOfItemsInSection(section) : 0;
}

// Differs from the base version in filling in the reuse identifier and cell class before
// configuration, so the hook can look at them. An identifier without a class gives an empty class
// name.
std::vector<Cell> ModelRequestTableViewController::visibleCells() const {
  std::vector<Cell> cells;
  auto loader = dataSource();
  if (!loader) return cells;
  auto* self = const_cast<ModelRequestTableViewController*>(this);
  for (uint64_t s = 0; s < loader->numberOfSections(); ++s) {
    for (uint64_t i = 0; i < numberOfItemsInSection(s); ++i) {
      mediaplayer::IndexPath path{static_cast<int64_t>(s), static_cast<int64_t>(i)};
      auto object = loader->itemAtIndexPath(path);
      Cell cell;
      cell.reuseIdentifier = cellReuseIdentifierForModelObject_atIndexPath(object, path);
      cell.cellClass = classForCellWithReuseIdentifier(cell.reuseIdentifier).value_or("");
      self->configureCell_withModelObject_atIndexPath(cell, object, path);
      cells.push_back(std::move(cell));
    }
  }
  return cells;
}

std::vector<std::string> ModelRequestTableViewController::render() const {
  auto* self = const_cast<ModelRequestTableViewController*>(this);
  std::vector<std::string> lines{"[" + className() + "] " + viewControllerTitle()};
  // Top items do not depend on the loader, so they are listed before the loading check and show
  // during a load.
  for (const auto& item : topItems_) {
    if (item) lines.push_back("  * " + item->text + (item->detailText.empty() ? "" : " - " + item->detailText));
  }
  auto loader = dataSource();
  if (!loader || (!loader->hasFinishedLoadingContent() && loader->isLoadingContent())) {
    lines.push_back("  (loading)");
    return lines;
  }
  bool any = false;
  for (uint64_t s = 0; s < loader->numberOfSections(); ++s) {
    // Headers are written before the rows are counted, so a section without rows still shows its
    // header, and the unavailable texts may follow it.
    if (auto header = titleForHeaderInSection(s)) lines.push_back("  # " + *header);
    for (uint64_t i = 0; i < numberOfItemsInSection(s); ++i) {
      mediaplayer::IndexPath path{static_cast<int64_t>(s), static_cast<int64_t>(i)};
      auto object = loader->itemAtIndexPath(path);
      Cell cell;
      cell.reuseIdentifier = cellReuseIdentifierForModelObject_atIndexPath(object, path);
      self->configureCell_withModelObject_atIndexPath(cell, object, path);
      any = true;
      if (cell.embedded) {
        auto inner = cell.embedded->render();
        // Starts at 1 to leave out the embedded screen's own title line; the rest is indented two
        // more spaces. An inner render of 4 lines adds 3.
        for (size_t k = 1; k < inner.size(); ++k) lines.push_back("  " + inner[k]);
      } else {
        lines.push_back("  - " + cell.describe());
      }
    }
  }
  if (!any) {
    if (auto title = self->contentUnavailableTitle()) lines.push_back("  " + *title);
    if (auto message = self->contentUnavailableMessage()) lines.push_back("  " + *message);
    for (const auto& b : self->contentUnavailableView()->subviews) lines.push_back("  <" + b->title + ">");
  }
  return lines;
}

mediaplayer::NowPlayingState NowPlayingViewControllerBase::defaultLoadingPlaceholderState() {
  mediaplayer::NowPlayingState state;
  state.hasNowPlayingInfo = true;
  state.title = "Loading";
  return state;
}

void NowPlayingViewControllerBase::showPlaceholderNowPlayingState(const mediaplayer::NowPlayingState& state) {
  placeholder_ = state;
  ++placeholderShows_;
}

// The controller's state for the current origin wins; the placeholder's title is used only while
// that state has no now-playing info. Any state that is not playing is written as paused. Without
// a controller the state is a default one.
std::vector<std::string> NowPlayingViewControllerBase::render() const {
  std::vector<std::string> lines{"[" + className() + "] " + viewControllerTitle()};
  if (currentOrigin_) lines.push_back("  on " + currentOrigin_->displayName());
  auto state = controller_ ? controller_->stateForOrigin(currentOrigin_) : mediaplayer::NowPlayingState{};
  if (state.hasNowPlayingInfo) {
    lines.push_back(std::string("  ") + (state.isPlaying() ? "playing " : "paused ") + state.title);
  } else if (placeholder_) {
    lines.push_back("  " + placeholder_->title);
  }
  return lines;
}

// Created on first use and never destroyed, so it stays usable while other static objects are torn
// down at exit.
PlaybackAppController& PlaybackAppController::shared() {
  static PlaybackAppController* c = new PlaybackAppController();
  return *c;
}

void PlaybackAppController::setNowPlayingViewControllerFactory(std::string className, NowPlayingFactory factory) {
  nowPlayingClass_ = std::move(className);
  factory_ = std::move(factory);
}

ViewControllerRef PlaybackAppController::makeNowPlayingViewController(const mediaplayer::PlaybackIntentRef& intent,
                                                                      bool prevent,
                                                                      const mediaplayer::OriginRef& origin) const {
  return factory_ ? factory_(intent, prevent, origin) : nullptr;
}

// Records what is being started, then starts it. A null intent or origin leaves neither a record
// nor playback. The intent is stored in the form its origin takes, and a remote origin's record
// has no core intent.
void PlaybackAppController::playIntent_onOrigin(const mediaplayer::PlaybackIntentRef& intent,
                                                const mediaplayer::OriginRef& origin) {
  if (!intent || !origin) return;
  Started started;
  started.originIdentifier = origin->uniqueIdentifier();
  if (origin->isLocal()) {
    started.core = intent->coreIntent();
  } else {
    // The representation is made synchronously; one delivered later is not waited for.
    auto queue = std::make_shared<std::optional<mediaplayer::SystemAppPlaybackQueue>>();
    intent->getCompanionPlaybackQueueRepresentationWithCompletionHandler(
        [queue](std::optional<mediaplayer::SystemAppPlaybackQueue> q, ErrorRef) { *queue = std::move(q); });
    started.companionQueue = *queue;
  }
  started_.push_back(std::move(started));
  mediaplayer::PlaybackController::shared().playIntent_onOrigin(intent, origin, false);
}

}  // namespace platform::mediaui
