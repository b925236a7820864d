/*
 * Keeps views and screens as in-memory trees and drives the appearance of screens on a navigation
 * stack. A stack change is made first; then the new top screen goes through appear before the call
 * returns, while completions are queued on the main queue. Superviews and parents own their
 * children, which point back weakly. Linking uses weak_from_this or shared_from_this, so these
 * objects must be owned by shared_ptr.
 */
#include "platform/mediaui/kit.h"

#include <algorithm>

#include "platform/dispatch/queue.h"
#include "platform/runtime/format.h"

namespace platform::mediaui {

std::string ViewController::description() const { return platform::format("<%s:%p>", className(), this); }

// The screen's own controller wins; otherwise the search climbs the parents and gives nullptr if
// none has one.
std::shared_ptr<NavigationController> ViewController::navigationController() const {
  if (auto nav = navigationController_.lock()) return nav;
  auto parent = parent_.lock();
  return parent ? parent->navigationController() : nullptr;
}

void ViewController::loadViewIfNeeded() {
  if (viewLoaded_) return;
  // Set before viewDidLoad, so a nested call from there does not load twice.
  viewLoaded_ = true;
  viewDidLoad();
}

void ViewController::performWhenDataLoaded(std::function<void()> block) {
  if (block) DispatchQueue::main()->async(std::move(block));
}

std::vector<std::string> ViewController::render() const {
  return {"[" + className() + "] " + viewControllerTitle()};
}

void View::addSubview(const std::shared_ptr<View>& view) {
  if (!view || view.get() == this) return;
  // Keeps a view under one superview. Adding a again to [a, b] moves it to the end, giving [b, a].
  view->removeFromSuperview();
  view->superview_ = weak_from_this();
  subviews_.push_back(view);
}

void View::removeFromSuperview() {
  auto superview = superview_.lock();
  superview_.reset();
  if (!superview) return;
  std::erase_if(superview->subviews_, [this](const auto& v) { return v.get() == this; });
}

void ScrollView::setContentOffset(Size offset) {
  contentOffset_ = offset;
  // Observers whose token was released are cleared out here, at the next change.
  std::erase_if(observers_, [](const auto& w) { return w.expired(); });
  // Iterates over a copy, because an observer may register another one and so reallocate the list.
  // The newcomer first hears the next change.
  auto observers = observers_;
  for (const auto& w : observers) {
    if (auto observer = w.lock()) (*observer)(offset);
  }
}

// The token is the stored function itself and the list holds it weakly, so dropping the token ends
// the observation.
std::shared_ptr<void> ScrollView::observeContentOffset(OffsetObserver observer) {
  auto held = std::make_shared<OffsetObserver>(std::move(observer));
  observers_.push_back(held);
  return held;
}

// Only makes the view; viewDidLoad is left to loadViewIfNeeded.
const ViewRef& ViewController::view() {
  if (!view_) view_ = makeView();
  return view_;
}

void ViewController::addChildViewController(const std::shared_ptr<ViewController>& child) {
  if (!child) return;
  child->parent_ = weak_from_this();
  children_.push_back(child);
}

void ViewController::removeFromParentViewController() {
  auto parent = parent_.lock();
  parent_.reset();
  if (!parent) return;
  std::erase_if(parent->children_, [this](const auto& c) { return c.get() == this; });
}

// The root is linked but not told to appear; appearTop does that when the window shows. A null
// root gives an empty stack.
std::shared_ptr<NavigationController> NavigationController::createWithRoot(ViewControllerRef root) {
  auto nav = std::shared_ptr<NavigationController>(new NavigationController());
  if (root) {
    root->setNavigationController(nav);
    nav->stack_.push_back(std::move(root));
  }
  return nav;
}

// Loading comes first, so viewDidLoad runs before any appearance call. The moving flag holds only
// around the two appearance calls, where a screen can tell a push from a return.
void NavigationController::appear(const ViewControllerRef& vc, bool animated, bool moving) {
  if (!vc) return;
  vc->loadViewIfNeeded();
  vc->setMovingToParent(moving);
  vc->viewWillAppear(animated);
  vc->viewDidAppear(animated);
  vc->setMovingToParent(false);
}

void NavigationController::pushViewController_animated(ViewControllerRef vc, bool animated,
                                                       std::function<void()> completion) {
  if (!vc) return;
  // Linked before appear, so the screen can reach its navigation controller from viewDidLoad on.
  vc->setNavigationController(std::static_pointer_cast<NavigationController>(shared_from_this()));
  stack_.push_back(vc);
  appear(vc, animated, true);
  if (completion) DispatchQueue::main()->async(std::move(completion));
}

void NavigationController::popToRootViewControllerAnimated(bool animated, std::function<void()> completion) {
  // At the root or on an empty stack nothing appears again, but the completion still runs.
  if (stack_.size() > 1) {
    stack_.resize(1);
    appear(stack_.front(), animated, false);
  }
  if (completion) DispatchQueue::main()->async(std::move(completion));
}

// Only a changed top appears, and it counts as moving in if the old stack lacked it. From [A, B]:
// [A] shows A as a return, [A, C] shows C as a push, and [C, B] triggers no appearance.
void NavigationController::setViewControllers_animated(std::vector<ViewControllerRef> stack, bool animated) {
  auto self = std::static_pointer_cast<NavigationController>(shared_from_this());
  ViewControllerRef oldTop = topViewController();
  std::vector<ViewControllerRef> old = std::move(stack_);
  stack_.clear();
  for (auto& vc : stack) {
    if (!vc) continue;
    vc->setNavigationController(self);
    stack_.push_back(vc);
  }
  auto top = topViewController();
  if (top && top != oldTop) {
    bool wasInStack = std::find(old.begin(), old.end(), top) != old.end();
    appear(top, animated, !wasInStack);
  }
}

// Edits a copy, so setViewControllers_animated can still compare with the old top. [A, B] with C
// becomes [A, C], an empty stack becomes [C], and a null screen just drops the top.
void NavigationController::replaceTopViewController(ViewControllerRef vc, bool animated) {
  auto stack = stack_;
  if (!stack.empty()) stack.pop_back();
  stack.push_back(std::move(vc));
  setViewControllers_animated(std::move(stack), animated);
}

std::vector<std::string> NavigationController::render() const {
  auto top = topViewController();
  return top ? top->render() : std::vector<std::string>{};
}

void Window::makeKeyAndVisible() {
  keyAndVisible = true;
  // Each call makes the top screen appear again; a root of another kind gets no appearance calls
  // here.
  if (auto nav = std::dynamic_pointer_cast<NavigationController>(rootViewController)) nav->appearTop();
}

// A null object removes the key.
void ContentUnavailableView::setAssociatedObject(const std::string& key, std::shared_ptr<void> object) {
  if (object) associated_[key] = std::move(object);
  else associated_.erase(key);
}

std::shared_ptr<void> ContentUnavailableView::associatedObject(const std::string& key) const {
  auto it = associated_.find(key);
  return it == associated_.end() ? nullptr : it->second;
}

void ContentUnavailableView::removeSubview(const std::shared_ptr<Button>& b) {
  // Compares pointers, so another button with the same title stays.
  std::erase(subviews, b);
}

// Text "Song", detail "Artist" and image "note" give "Song - Artist [note]"; empty parts lose
// their separators too.
std::string Cell::describe() const {
  std::string s = text;
  if (!detailText.empty()) s += " - " + detailText;
  if (!imageName.empty()) s += " [" + imageName + "]";
  return s;
}

void ArtworkLoader::setValueForKeyPath(const std::string& keyPath, Size size) {
  // Both key paths set the same size; other paths are ignored.
  if (keyPath == "_format.size" || keyPath == "_format") formatSize = size;
}

// Only records the catalog and placeholder name in the cell, replacing earlier ones.
void ArtworkLoader::loadArtwork_intoCell_placeholder(const mediaplayer::ArtworkCatalogRef& catalog, Cell& cell,
                                                     const std::string& placeholder) const {
  cell.artwork = catalog;
  cell.placeholderImageName = placeholder;
}

}  // namespace platform::mediaui
