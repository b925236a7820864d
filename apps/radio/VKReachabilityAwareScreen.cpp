/*
 * Gives a screen its offline and failed-load behaviour from one cached reachability flag. The flag
 * is read when observation starts and refreshed on the main queue after each change. It selects
 * the loader, the texts and the retry button, so it must be updated before the screen is asked for
 * its content again.
 */
#include "apps/radio/VKReachabilityAwareScreen.h"

#include "apps/radio/VKLogging.h"
#include "apps/radio/VKStrings.h"
#include "platform/dispatch/queue.h"
#include "platform/mediaui/ui.h"

// A null loader, an unset error list and an empty one all count as no errors.
bool VKContentLoaderHasErrors(const platform::mediaui::ContentLoaderRef& loader) {
  auto errors = loader ? loader->errors() : std::nullopt;
  return errors && !errors->empty();
}

template <typename Base>
VKReachabilityAwareScreen<Base>::~VKReachabilityAwareScreen() {
  if (environmentMonitor_) environmentMonitor_->unregisterObserver(this);
}

template <typename Base>
void VKReachabilityAwareScreen<Base>::startObservingReachability(
    std::shared_ptr<platform::networkmonitor::EnvironmentMonitor> monitor) {
  environmentMonitor_ = std::move(monitor);
  // Registering before reading the state means a change in between is still reported.
  // shared_from_this() needs an owned screen, so this cannot run in a constructor, and the monitor
  // must not be null.
  environmentMonitor_->registerObserver(std::static_pointer_cast<VKReachabilityAwareScreen>(this->shared_from_this()));
  _isRemoteServerLikelyReachable = environmentMonitor_->isRemoteServerLikelyReachable();
}

template <typename Base>
platform::mediaui::ContentLoaderRef VKReachabilityAwareScreen<Base>::contentLoader() {
  if (!_isRemoteServerLikelyReachable && !platform::mediaui::isStoreDemoMode()) {
    // Made once and reused, so repeated calls while offline return the same loader.
    if (!_offlineContentLoader) _offlineContentLoader = _VKEmptyContentLoader::emptyContentLoader();
    return _offlineContentLoader;
  }
  return this->baseContentLoader();
}

template <typename Base>
std::optional<std::string> VKReachabilityAwareScreen<Base>::contentUnavailableTitle() {
  if (!_isRemoteServerLikelyReachable) return VKErrorStrings::offlineTitle();
  return std::nullopt;
}

template <typename Base>
std::optional<std::string> VKReachabilityAwareScreen<Base>::contentUnavailableMessage() {
  if (!_isRemoteServerLikelyReachable) return VKErrorStrings::offlineMessage();
  if (VKContentLoaderHasErrors(this->dataSource())) return VKErrorStrings::genericErrorMessage();
  return std::nullopt;
}

template <typename Base>
std::shared_ptr<platform::mediaui::ContentUnavailableView> VKReachabilityAwareScreen<Base>::contentUnavailableView() {
  auto view = Base::contentUnavailableView();
  if (VKContentLoaderHasErrors(this->dataSource()) && _isRemoteServerLikelyReachable) {
    // The button's handler holds the screen weakly, so the view does not keep it alive, and a
    // press after the screen has gone does nothing.
    std::weak_ptr<platform::mediaui::ViewController> weak = this->weak_from_this();
    vk_addRetryButtonWithTarget_action(*view, [weak] {
      if (auto s = std::static_pointer_cast<VKReachabilityAwareScreen>(weak.lock())) s->_retryButtonPressed();
    });
  } else {
    // Clears a button that an earlier failure may have left on the view.
    vk_removeRetryButton(*view);
  }
  return view;
}

template <typename Base>
void VKReachabilityAwareScreen<Base>::environmentMonitorDidChangeNetworkReachability(
    platform::networkmonitor::EnvironmentMonitor& monitor) {
  std::weak_ptr<platform::mediaui::ViewController> weak = this->weak_from_this();
  platform::DispatchQueue::main()->async([weak, &monitor] {
    auto s = std::static_pointer_cast<VKReachabilityAwareScreen>(weak.lock());
    if (!s) return;
    // Set first, because contentLoader() and the subclass hook must see the new answer.
    s->_isRemoteServerLikelyReachable = monitor.isRemoteServerLikelyReachable();
    s->reachabilityDidChange();
    s->setNeedsContentLoaderUpdate();
    auto loader = s->dataSource();
    if (s->_isRemoteServerLikelyReachable && loader && loader->errors()) {
      VKLogForCategory(VKLoggingCategoryGeneral)->logDefault("Reloading for reachability change.");
      loader->setNeedsReloadContent();
    }
  });
}

// The member definitions live in this source file, so a screen built on another Base needs its own
// instantiation here or it will not link.
template class VKReachabilityAwareScreen<platform::mediaui::TopLevelCollectionViewController>;
template class VKReachabilityAwareScreen<platform::mediaui::ModelRequestCollectionViewController>;
template class VKReachabilityAwareScreen<platform::mediaui::ModelRequestTableViewController>;
