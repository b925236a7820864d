#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mediaplayer/model.h"
#include "platform/mediaplayer/playback.h"
#include "platform/mediaui/ui.h"

namespace platform::mediaui {

class NavigationController;

// A view: a frame in its superview's coordinates, subviews, and the size it would take
// for a given size (its fitting size, set by whoever draws it).
class View : public std::enable_shared_from_this<View> {
 public:
  virtual ~View() = default;
  static std::shared_ptr<View> create() { return std::shared_ptr<View>(new View()); }
  const Rect& frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }
  void setFittingSize(Size size) { fittingSize_ = size; }
  virtual Size sizeThatFits(Size) const { return fittingSize_; }
  void addSubview(const std::shared_ptr<View>& view);
  void removeFromSuperview();
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }

 protected:
  View() = default;

 private:
  Rect frame_;
  Size fittingSize_;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
};
using ViewRef = std::shared_ptr<View>;

// A view that scrolls its content. Observers of the content offset hear each change for
// as long as their token lives.
class ScrollView : public View {
 public:
  static std::shared_ptr<ScrollView> create() { return std::shared_ptr<ScrollView>(new ScrollView()); }
  const Size& contentSize() const { return contentSize_; }
  void setContentSize(Size size) { contentSize_ = size; }
  const Size& contentOffset() const { return contentOffset_; }
  void setContentOffset(Size offset);
  const EdgeInsets& contentInset() const { return contentInset_; }
  void setContentInset(EdgeInsets insets) { contentInset_ = insets; }
  bool isScrollEnabled() const { return scrollEnabled_; }
  void setScrollEnabled(bool on) { scrollEnabled_ = on; }
  // The visible part of the content: the offset and the frame's size.
  Rect bounds() const { return Rect{contentOffset_.width, contentOffset_.height, frame().width, frame().height}; }

  using OffsetObserver = std::function<void(const Size& offset)>;
  [[nodiscard]] std::shared_ptr<void> observeContentOffset(OffsetObserver observer);

 private:
  ScrollView() = default;
  Size contentSize_;
  Size contentOffset_;
  EdgeInsets contentInset_;
  bool scrollEnabled_ = true;
  std::vector<std::weak_ptr<OffsetObserver>> observers_;
};
using ScrollViewRef = std::shared_ptr<ScrollView>;

// A screen. Appearance is told by the navigation controller; isMovingToParent is true
// during the appearance that follows a push.
class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  virtual ~ViewController() = default;
  virtual std::string className() const { return "ViewController"; }
  virtual std::string description() const;

  // An embedded child answers its parent's navigation controller.
  std::shared_ptr<NavigationController> navigationController() const;
  void setNavigationController(const std::shared_ptr<NavigationController>& n) { navigationController_ = n; }

  virtual std::string viewControllerTitle() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }

  // The screen's root view, made on first use (a scroll view for the screens that scroll).
  const ViewRef& view();
  // Lengths of the bars above and below the content, which an embedded scroll view keeps
  // clear of when it adjusts its insets automatically.
  double topLayoutGuideLength() const { return topLayoutGuide_; }
  double bottomLayoutGuideLength() const { return bottomLayoutGuide_; }
  void setLayoutGuideLengths(double top, double bottom) {
    topLayoutGuide_ = top;
    bottomLayoutGuide_ = bottom;
  }
  bool automaticallyAdjustsScrollViewInsets() const { return adjustsInsets_; }
  void setAutomaticallyAdjustsScrollViewInsets(bool on) { adjustsInsets_ = on; }

  bool isViewLoaded() const { return viewLoaded_; }
  void loadViewIfNeeded();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool animated) {}
  virtual void viewDidAppear(bool animated) {}
  bool isMovingToParentViewController() const { return movingToParent_; }
  bool isBeingPresented() const { return false; }
  void setMovingToParent(bool on) { movingToParent_ = on; }

  // Runs the block once the view has loaded its data: at once (on the main queue) for a
  // screen without content to load.
  virtual void performWhenDataLoaded(std::function<void()> block);

  // What the screen shows, as lines of text (for the command-line host and tests).
  virtual std::vector<std::string> render() const;

  // Children embedded in this screen's views.
  void addChildViewController(const std::shared_ptr<ViewController>& child);
  void removeFromParentViewController();
  std::shared_ptr<ViewController> parentViewController() const { return parent_.lock(); }

 private:
  virtual ViewRef makeView() const { return View::create(); }

  std::weak_ptr<NavigationController> navigationController_;
  std::weak_ptr<ViewController> parent_;
  ViewRef view_;
  double topLayoutGuide_ = 0;
  double bottomLayoutGuide_ = 0;
  bool adjustsInsets_ = true;
  std::vector<std::shared_ptr<ViewController>> children_;
  std::string title_;
  bool viewLoaded_ = false;
  bool movingToParent_ = false;
};
using ViewControllerRef = std::shared_ptr<ViewController>;

// One stack of screens, bottom first. Completions run on the main queue after the change.
class NavigationController : public ViewController {
 public:
  static std::shared_ptr<NavigationController> createWithRoot(ViewControllerRef root);
  std::string className() const override { return "NavigationController"; }

  const std::vector<ViewControllerRef>& viewControllers() const { return stack_; }
  ViewControllerRef topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }
  void pushViewController_animated(ViewControllerRef vc, bool animated, std::function<void()> completion = {});
  void popToRootViewControllerAnimated(bool animated, std::function<void()> completion = {});
  void setViewControllers_animated(std::vector<ViewControllerRef> stack, bool animated);
  // Replaces the top screen; the rest of the stack stays.
  void replaceTopViewController(ViewControllerRef vc, bool animated);
  void setRemovesViewControllersForUnavailableOriginsAutomatically(bool on) { removesUnavailable_ = on; }
  bool removesViewControllersForUnavailableOriginsAutomatically() const { return removesUnavailable_; }
  std::vector<std::string> render() const override;
  // The first appearance of the top screen, when the window shows.
  void appearTop() { appear(topViewController(), false, true); }

 private:
  void appear(const ViewControllerRef& vc, bool animated, bool moving);
  std::vector<ViewControllerRef> stack_;
  bool removesUnavailable_ = false;
};
using NavigationControllerRef = std::shared_ptr<NavigationController>;

// The app's one window; making it visible shows its root screen.
struct Window {
  Rect bounds{0, 0, 184, 224};
  std::string tintColor;
  ViewControllerRef rootViewController;
  bool keyAndVisible = false;
  void makeKeyAndVisible();
};

struct Button {
  Rect frame;
  std::string title;
  bool flexibleWidth = false;
  bool flexibleTopMargin = false;
  std::function<void()> action;  // touch-up-inside
};

// The view shown when a screen has no content. Objects may be attached to it by key.
class ContentUnavailableView {
 public:
  std::string title;
  std::string message;
  Rect bounds{0, 0, 184, 224};
  // The message label's fitting size, whatever size is offered.
  Size messageFittingSize{160, 40};
  bool messageInScrollView = true;
  EdgeInsets messageScrollViewContentInset;
  std::vector<std::shared_ptr<Button>> subviews;

  void setAssociatedObject(const std::string& key, std::shared_ptr<void> object);
  std::shared_ptr<void> associatedObject(const std::string& key) const;
  void removeSubview(const std::shared_ptr<Button>& b);

 private:
  std::map<std::string, std::shared_ptr<void>> associated_;
};

// What a table row or grid tile shows.
struct Cell {
  std::string reuseIdentifier;
  std::string cellClass;
  std::string text;
  std::string detailText;
  std::string imageName;
  bool imageTintedWhite = false;
  std::string placeholderImageName;
  mediaplayer::ArtworkCatalogRef artwork;
  int32_t notchBehavior = -1;
  ViewControllerRef embedded;
  std::string describe() const;
};

// Puts artwork catalogs into image views with a format; "_format" can be replaced.
class ArtworkLoader {
 public:
  Size formatSize{136, 136};
  void setValueForKeyPath(const std::string& keyPath, Size size);
  void loadArtwork_intoCell_placeholder(const mediaplayer::ArtworkCatalogRef& catalog, Cell& cell,
                                        const std::string& placeholder) const;
};

}  // namespace platform::mediaui
