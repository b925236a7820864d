#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/mediaplayer/playback.h"
#include "platform/mediaui/application.h"
#include "platform/notificationcenter/notification_center.h"

class VKAppDelegate : public platform::ui::ApplicationDelegate,
                      public platform::ui::SnapshotDelegate,
                      public std::enable_shared_from_this<VKAppDelegate> {
 public:
  static constexpr int64_t kPrewarmDelayNanos = 50'000'000;

  ~VKAppDelegate() override;
  std::string className() const { return "VKAppDelegate"; }

  bool application_didFinishLaunchingWithOptions(platform::ui::Application& app, const platform::Value& options) override;
  bool application_openURL_options(platform::ui::Application& app, const std::string& url,
                                   const platform::Value& options) override;
  void applicationDidBecomeActive(platform::ui::Application& app) override;
  void applicationDidEnterBackground(platform::ui::Application& app) override;
  void applicationWillEnterForeground(platform::ui::Application& app) override;
  std::shared_ptr<platform::ui::ViewController> windowRootViewController() const override;

  void returnToPrimaryUI() override;
  std::shared_ptr<platform::ui::ViewController> currentSnapshotCapableUI() override;

  const std::shared_ptr<platform::ui::Window>& window() const { return _window; }
  void setWindow(std::shared_ptr<platform::ui::Window> window) { _window = std::move(window); }
  std::shared_ptr<platform::ui::NavigationController> navigationController() const;
  bool hasPendingTransition() const { return static_cast<bool>(_openURLTransitionBlock); }
  const std::optional<platform::ui::PlaybackControllerErrorHandler>& playbackControllerErrorHandler() const {
    return _playbackControllerErrorHandler;
  }

  void _handleAVControllerWillReloadWithPlaybackContextNotification(const platform::Notification& notification);
  void _prewarm();
  void _prewarmOnActive();

 private:
  std::shared_ptr<platform::ui::ViewController> _instantiateInitialViewController();
  bool topIsNowPlaying() const;

  std::shared_ptr<platform::ui::Window> _window;
  platform::media::NowPlayingControllerRef _nowPlayingController;
  std::shared_ptr<platform::ui::SnapshotCoordinator> _snapshotCoordinator;
  std::optional<platform::ui::PlaybackControllerErrorHandler> _playbackControllerErrorHandler;
  std::function<void()> _openURLTransitionBlock;
  platform::NotificationCenter::ObserverTokenRef _reloadObserver;
};
