#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/mediaui/screens.h"
#include "platform/networkmonitor/networkmonitor.h"

// Whether a loader finished with errors.
bool VKContentLoaderHasErrors(const platform::mediaui::ContentLoaderRef& loader);

// What every screen of the app shows when its content is missing: the offline title and
// message while the store server is unreachable, the generic error with a retry button
// when a load failed though the server is reachable; and a reload when the server comes
// back after a failed load. Base is the platform screen the app's screen extends.
template <typename Base>
class VKReachabilityAwareScreen : public Base, public platform::networkmonitor::EnvironmentMonitorObserver {
 public:
  using Base::Base;
  ~VKReachabilityAwareScreen() override;

  // An empty loader while the store server is unreachable (outside demo mode), so the screen
  // shows it is offline instead of waiting on loads that cannot come.
  platform::mediaui::ContentLoaderRef contentLoader() override;
  std::optional<std::string> contentUnavailableTitle() override;
  std::optional<std::string> contentUnavailableMessage() override;
  std::shared_ptr<platform::mediaui::ContentUnavailableView> contentUnavailableView() override;
  void environmentMonitorDidChangeNetworkReachability(platform::networkmonitor::EnvironmentMonitor& monitor) override;

  // Reloads the content; each screen logs which.
  virtual void _retryButtonPressed() = 0;

 protected:
  // Takes the monitor's answer now and follows its changes until the screen ends; called
  // once the screen is owned.
  void startObservingReachability(std::shared_ptr<platform::networkmonitor::EnvironmentMonitor> monitor);
  // Told on the main queue after the reachability changed, before the content is updated.
  virtual void reachabilityDidChange() {}

  bool _isRemoteServerLikelyReachable = true;

 private:
  std::shared_ptr<platform::networkmonitor::EnvironmentMonitor> environmentMonitor_;
  platform::mediaui::ContentLoaderRef _offlineContentLoader;
};
