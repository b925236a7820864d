/*
 * Declares the screens of the media UI and the controller that starts playback for them. The list
 * screens share one base that chooses a loader, follows its progress as delegate and turns its
 * items into cells; the collection and table variants add layout, headers, top items and cell
 * classes by overriding its hooks. A screen must be owned by a shared_ptr before its default
 * loader is asked for. The now-playing screen stands apart: it reads its state from a now-playing
 * controller for one origin, and is made through a factory that the app registers with
 * PlaybackAppController.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mediaplayer/playback.h"
#include "platform/mediaui/content_loader.h"
#include "platform/mediaui/kit.h"

namespace platform::mediaui {

// Told the screen it starts from, just before playback starts.
class PlayActivityReporting {
 public:
  virtual ~PlayActivityReporting() = default;
  // An intent takes part by also deriving from this class; it is found with a dynamic_cast when
  // playback is started from a screen, so there is nothing to register.
  virtual void configurePlayActivityInfoWithViewController(const ViewController& viewController) = 0;
};

// Screens that can be captured for the app switcher.
class SnapshotCapable {
 public:
  virtual ~SnapshotCapable() = default;
  virtual void prepareForSnapshot() = 0;
};

// Pushes, onto the stack of `from`, the app's now-playing screen for the intent and starts
// its playback on the origin; any screen can do this.
void pushNowPlayingViewControllerStartingPlaybackOfIntent(ViewController& from, const mediaplayer::PlaybackIntentRef& intent,
                                                          const mediaplayer::OriginRef& origin,
                                                          std::function<void()> completion);

// A screen showing the content of model requests.
class ModelRequestViewController : public ViewController, public ContentLoaderDelegate {
 public:
  std::string className() const override { return "ModelRequestViewController"; }

  // The loader to show; by default the screen's own model-request loader.
  virtual ContentLoaderRef contentLoader();
  // Lets an override of contentLoader() fall back to the screen's own loader without calling
  // itself.
  ContentLoaderRef baseContentLoader();
  // nullptr drops the loader; a fresh one is made when next asked.
  void setContentLoader(ContentLoaderRef loader);
  // Asks contentLoader() again and shows its answer.
  void setNeedsContentLoaderUpdate();
  // The loader on show, which is null until setNeedsContentLoaderUpdate() first runs. It can
  // differ from what contentLoader() would answer now, for example right after setContentLoader().
  ContentLoaderRef dataSource() const { return current_; }

  // Asked for when a finished load has no rows. With nullopt, here or for the message, rendering
  // leaves the line out.
  virtual std::optional<std::string> contentUnavailableTitle() { return std::nullopt; }
  virtual std::optional<std::string> contentUnavailableMessage() { return std::nullopt; }
  // Made on first use and then kept, so buttons added to its subviews are still there at the next
  // render.
  virtual std::shared_ptr<ContentUnavailableView> contentUnavailableView();

  // Called again for each cell on every visibleCells() and render(), so an override has to give
  // the same result when repeated and should not count on running once per item.
  virtual void configureCell_withModelObject_atIndexPath(Cell& cell, const mediaplayer::ModelObjectRef& object,
                                                         const mediaplayer::IndexPath& path) {}
  virtual void didSelectModelObject_atIndexPath(const mediaplayer::ModelObjectRef& object, const mediaplayer::IndexPath& path) {}
  // The user taps an item.
  void selectItemAtIndexPath(const mediaplayer::IndexPath& path);

  virtual std::shared_ptr<ArtworkLoader> artworkLoader();
  // Passing nullptr makes the next artworkLoader() call create a new default loader.
  void setArtworkLoader(std::shared_ptr<ArtworkLoader> loader) { artworkLoader_ = std::move(loader); }

  void pushNowPlayingViewControllerStartingPlaybackOfIntent_forOrigin_completion(
      const mediaplayer::PlaybackIntentRef& intent, const mediaplayer::OriginRef& origin, std::function<void()> completion);

  void viewWillAppear(bool animated) override;
  void performWhenDataLoaded(std::function<void()> block) override;
  std::vector<std::string> render() const override;

  // ContentLoaderDelegate
  void contentLoaderDidFinishLoadingContent(ContentLoader& loader) override;
  void contentLoader_didUpdateModelResponseWithChangeDetails(ContentLoader& loader, bool hasChangeDetails) override;

  // Counts the calls to setNeedsContentLoaderUpdate(), including those that found the same loader.
  int contentUpdateCount() const { return contentUpdates_; }
  virtual std::vector<Cell> visibleCells() const;

 protected:
  ModelRequestViewController() = default;
  // The row count that the base visibleCells() goes by. The table screen redirects it to its
  // public numberOfItemsInSection() so that both give one answer.
  virtual uint64_t rowsInSection(uint64_t section) const;

 private:
  // The screen's own or assigned loader, which the default contentLoader() returns.
  ContentLoaderRef base_;
  // The loader adopted for display, changed only by setNeedsContentLoaderUpdate(). Finish notices
  // from other loaders are compared with it and ignored.
  ContentLoaderRef current_;
  std::shared_ptr<ContentUnavailableView> unavailableView_;
  std::shared_ptr<ArtworkLoader> artworkLoader_;
  // Blocks waiting for current_ to finish. They are not tied to the loader that was current when
  // they were added, so they survive a change of loader.
  std::vector<std::function<void()>> whenLoaded_;
  int contentUpdates_ = 0;
};

struct FlowLayout {
  double minimumLineSpacing = 0;
  double minimumInteritemSpacing = 0;
  Size itemSize;
  EdgeInsets sectionInset;
};

inline constexpr Size kGridArtworkFormatSize{90, 90};

class ModelRequestCollectionViewController : public ModelRequestViewController {
 public:
  std::string className() const override { return "ModelRequestCollectionViewController"; }
  FlowLayout& layout() { return layout_; }
  const FlowLayout& layout() const { return layout_; }
  // Replaces the whole layout and counts it. Changes made through the non-const layout() reference
  // are not counted.
  void setLayout(FlowLayout layout) { layout_ = layout; ++layoutApplications_; }
  int layoutApplications() const { return layoutApplications_; }
  virtual std::string classForCellWithReuseIdentifier(const std::string& identifier) const { return "CollectionViewCell"; }
  bool onlyMinorDetents() const { return onlyMinorDetents_; }
  void setOnlyMinorDetents(bool on) { onlyMinorDetents_ = on; }
  bool clearsSelectionOnViewWillAppear() const { return true; }
  std::vector<mediaplayer::IndexPath>& selectedItems() { return selected_; }
  // Only counts the request. Cells are built from the loader whenever they are asked for, so there
  // is no stored copy to refresh.
  void reloadData() { ++reloads_; }
  int reloadCount() const { return reloads_; }
  // The grid's view.
  ScrollViewRef collectionView() { return std::static_pointer_cast<ScrollView>(view()); }

 protected:
  explicit ModelRequestCollectionViewController(FlowLayout layout) : layout_(layout) {}
  // collectionView() casts the view to ScrollView without a check, so an override must return a
  // ScrollView too.
  ViewRef makeView() const override { return ScrollView::create(); }

 private:
  FlowLayout layout_;
  int layoutApplications_ = 0;
  bool onlyMinorDetents_ = false;
  std::vector<mediaplayer::IndexPath> selected_;
  int reloads_ = 0;
};

// One entry of a menu or of a table's top items. Its visibility is a stored answer: `visibility`
// is consulted only by updateVisibility(), so a changed condition has no effect on isVisible()
// until that is called.
class MenuItem {
 public:
  std::string kind = "plain";  // "plain", "onPhone", "nowPlaying"
  std::string text;
  std::string detailText;
  std::string imageName;
  bool imageTintedWhite = false;
  double imageSquareSide = 0;
  // May be left empty, in which case updateVisibility() makes the item visible.
  std::function<bool()> visibility;
  std::function<void(ViewController& from)> action;
  bool isVisible() const { return visible_; }
  void updateVisibility() { visible_ = visibility ? visibility() : true; }

 private:
  // Starts true, so an item counts as visible before its first updateVisibility(), whatever its
  // condition would say.
  bool visible_ = true;
};
using MenuItemRef = std::shared_ptr<MenuItem>;

class MenuTableViewController : public ViewController {
 public:
  std::string className() const override { return "MenuTableViewController"; }
  // Outer vector by section, inner by row. Null entries are allowed; counting and rendering skip
  // them.
  std::vector<std::vector<MenuItemRef>> sections;
  Rect tableViewBounds{0, 0, 184, 224};
  size_t visibleItemCount() const;
  std::vector<std::string> render() const override;
};

// A list screen with headers and optional top items above the loaded rows. Subclasses shape it
// through the virtual hooks, while rendering and cell building walk the loader's sections in
// order.
class ModelRequestTableViewController : public ModelRequestViewController {
 public:
  std::string className() const override { return "ModelRequestTableViewController"; }
  int32_t tableStyle() const { return style_; }
  // Null entries are skipped when rendering. The items are not part of visibleCells() or of the
  // row counts.
  void setTopItems(std::vector<MenuItemRef> items) { topItems_ = std::move(items); }
  const std::vector<MenuItemRef>& topItems() const { return topItems_; }
  // Sets how many rows are taken from each section. An override that returns fewer hides the rest;
  // one that returns more makes the screen ask the loader for paths beyond its own count.
  virtual uint64_t numberOfItemsInSection(uint64_t section) const;
  // Called before the cell is configured, and its answer is passed to
  // classForCellWithReuseIdentifier() when visibleCells() builds the cell.
  virtual std::string cellReuseIdentifierForModelObject_atIndexPath(const mediaplayer::ModelObjectRef& object,
                                                                    const mediaplayer::IndexPath& path) const {
    return "Cell";
  }
  virtual std::optional<std::string> classForCellWithReuseIdentifier(const std::string& identifier) const {
    return "TableViewCell";
  }
  virtual std::optional<std::string> titleForHeaderInSection(uint64_t section) const { return std::nullopt; }
  void reloadData() { ++reloads_; }
  int reloadCount() const { return reloads_; }
  std::vector<Cell> visibleCells() const override;
  std::vector<std::string> render() const override;
  // The table's view.
  ScrollViewRef tableView() { return std::static_pointer_cast<ScrollView>(view()); }

 protected:
  explicit ModelRequestTableViewController(int32_t style) : style_(style) {}
  // As for the collection screen, tableView() relies on this being a ScrollView.
  ViewRef makeView() const override { return ScrollView::create(); }
  uint64_t rowsInSection(uint64_t section) const override { return numberOfItemsInSection(section); }

 private:
  int32_t style_;
  std::vector<MenuItemRef> topItems_;
  int reloads_ = 0;
};

// A collection screen with hooks for a menu and for the height of the unavailable view. The
// defaults mean no menu and a height of 0, so a subclass that wants a menu has to override both
// the question and viewControllerForMenu().
class TopLevelCollectionViewController : public ModelRequestCollectionViewController {
 public:
  std::string className() const override { return "TopLevelCollectionViewController"; }
  virtual float heightForContentUnavailableViewInTopLevelCollectionViewController(
      const TopLevelCollectionViewController& screen) { return 0; }
  virtual bool topLevelCollectionViewControllerShouldShowMenu(const TopLevelCollectionViewController& screen) {
    return false;
  }
  virtual std::shared_ptr<MenuTableViewController> viewControllerForMenu() { return nullptr; }

 protected:
  TopLevelCollectionViewController() : ModelRequestCollectionViewController(FlowLayout{}) {}
};

// The media UI's now-playing screen.
class NowPlayingViewControllerBase : public ViewController {
 public:
  std::string className() const override { return "NowPlayingViewController"; }
  const mediaplayer::NowPlayingControllerRef& nowPlayingController() const { return controller_; }
  int32_t viewStyle() const { return viewStyle_; }
  const mediaplayer::OriginRef& currentOrigin() const { return currentOrigin_; }
  // Chooses whose state render() asks the controller for; a null origin also drops the "on ..."
  // line.
  void setCurrentOrigin(mediaplayer::OriginRef origin) { currentOrigin_ = std::move(origin); }
  const std::string& placeholderArtworkTemplateImageName() const { return placeholderImage_; }
  void setPlaceholderArtworkTemplateImageName(std::string name) { placeholderImage_ = std::move(name); }
  std::vector<std::string> trackTitlesSecondLine;  // "artist", "separator", "album"
  // Shows a loading placeholder in place of the origin's now-playing info.
  void showPlaceholderNowPlayingState(const mediaplayer::NowPlayingState& state);
  // Returns the last placeholder given, even when the origin has info and render() therefore does
  // not use it.
  std::optional<mediaplayer::NowPlayingState> shownPlaceholder() const { return placeholder_; }
  int placeholderShowCount() const { return placeholderShows_; }
  void pauseMarquee() { marqueePaused_ = true; }
  bool marqueePaused() const { return marqueePaused_; }
  std::vector<std::string> render() const override;

  static mediaplayer::NowPlayingState defaultLoadingPlaceholderState();
  static constexpr int32_t kPlaybackStatePaused = 2;

 protected:
  // Protected, so the screen is created through a subclass. The controller may be null; render()
  // then works from a default state.
  NowPlayingViewControllerBase(mediaplayer::NowPlayingControllerRef controller, int32_t viewStyle)
      : controller_(std::move(controller)), viewStyle_(viewStyle) {}

 private:
  mediaplayer::NowPlayingControllerRef controller_;
  int32_t viewStyle_;
  mediaplayer::OriginRef currentOrigin_;
  std::string placeholderImage_;
  // Set by showPlaceholderNowPlayingState() and not reset afterwards, so it reappears whenever the
  // origin's state has no info.
  std::optional<mediaplayer::NowPlayingState> placeholder_;
  int placeholderShows_ = 0;
  bool marqueePaused_ = false;
};

// Turns intents into playback and shows the app's now-playing screen for them.
class PlaybackAppController {
 public:
  using NowPlayingFactory =
      std::function<ViewControllerRef(const mediaplayer::PlaybackIntentRef&, bool preventAutomaticPlayback,
                                      const mediaplayer::OriginRef&)>;
  static PlaybackAppController& shared();
  void setPlaybackIntentClassName(std::string name) { intentClass_ = std::move(name); }
  const std::string& playbackIntentClassName() const { return intentClass_; }
  // Name and factory are replaced together. Until a factory is set, makeNowPlayingViewController()
  // returns nullptr, and playback started from a screen runs without pushing one.
  void setNowPlayingViewControllerFactory(std::string className, NowPlayingFactory factory);
  const std::string& nowPlayingViewControllerClassName() const { return nowPlayingClass_; }
  ViewControllerRef makeNowPlayingViewController(const mediaplayer::PlaybackIntentRef& intent, bool prevent,
                                                 const mediaplayer::OriginRef& origin) const;
  // Held weakly, so this controller does not keep the navigation stack alive;
  // navigationController() returns null once the stack is gone.
  void setNavigationController(const NavigationControllerRef& n) { navigation_ = n; }
  NavigationControllerRef navigationController() const { return navigation_.lock(); }
  // Local origins get the core intent, others the companion playback queue.
  void playIntent_onOrigin(const mediaplayer::PlaybackIntentRef& intent, const mediaplayer::OriginRef& origin);
  // One started playback. At most one of the two optionals is set: `core` for a local origin,
  // `companionQueue` for another. The queue stays empty if the intent gave none before its call
  // returned.
  struct Started {
    std::optional<mediaplayer::CorePlaybackIntent> core;
    std::optional<mediaplayer::SystemAppPlaybackQueue> companionQueue;
    int32_t originIdentifier = 0;
  };
  // Returns a copy, so later starts do not alter it. The list grows with each start until clear().
  std::vector<Started> started() const { return started_; }
  void clear() { started_.clear(); }

 private:
  std::string intentClass_;
  std::string nowPlayingClass_;
  NowPlayingFactory factory_;
  std::weak_ptr<NavigationController> navigation_;
  std::vector<Started> started_;
};

}  // namespace platform::mediaui
