/*
 * Declares the delegate that owns the main window along with the now-playing, snapshot and
 * observer objects that live as long as it does. The constructor stores only the facilities; the
 * launch callback fills in the rest, so the accessors give null or empty values before it.
 * Instances must be held by a shared_ptr, because the launch and foreground callbacks call
 * shared_from_this().
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/radio/VKRadioFacilities.h"
#include "platform/mediaplayer/playback.h"
#include "platform/mediaui/application.h"
#include "platform/notificationcenter/notification_center.h"

class VKNowPlayingViewController;

class VKAppDelegate : public platform::mediaui::ApplicationDelegate,
                      public platform::mediaui::SnapshotDelegate,
                      public std::enable_shared_from_this<VKAppDelegate> {
 public:
  /* 50 ms in nanoseconds, used for the prewarm after launch and for the one after each return to
     the foreground. */
  static constexpr int64_t kPrewarmDelayNanos = 50'000'000;

  explicit VKAppDelegate(const VKRadioFacilities& facilities) : _facilities(facilities) {}
  ~VKAppDelegate() override;
  std::string className() const { return "VKAppDelegate"; }

  bool application_didFinishLaunchingWithOptions(platform::mediaui::Application& app, const platform::Value& options) override;
  bool application_openURL_options(platform::mediaui::Application& app, const std::string& url,
                                   const platform::Value& options) override;
  void applicationDidBecomeActive(platform::mediaui::Application& app) override;
  void applicationDidEnterBackground(platform::mediaui::Application& app) override;
  void applicationWillEnterForeground(platform::mediaui::Application& app) override;
  std::shared_ptr<platform::mediaui::ViewController> windowRootViewController() const override;

  void returnToPrimaryUI() override;
  std::shared_ptr<platform::mediaui::ViewController> currentSnapshotCapableUI() override;

  const std::shared_ptr<platform::mediaui::Window>& window() const { return _window; }
  /* Changes which stack later calls work on. Objects that were given the navigation controller at
     launch are not told about the new one. */
  void setWindow(std::shared_ptr<platform::mediaui::Window> window) { _window = std::move(window); }
  std::shared_ptr<platform::mediaui::NavigationController> navigationController() const;
  /* True from the moment a URL has queued a push until the next activation takes it. */
  bool hasPendingTransition() const { return static_cast<bool>(_openURLTransitionBlock); }
  const std::optional<platform::mediaui::PlaybackControllerErrorHandler>& playbackControllerErrorHandler() const {
    return _playbackControllerErrorHandler;
  }

  void _handleAVControllerWillReloadWithPlaybackContextNotification(const platform::Notification& notification);
  void _prewarm();
  void _prewarmOnActive();

 private:
  std::shared_ptr<platform::mediaui::ViewController> _instantiateInitialViewController(
      platform::mediaui::Application& app);
  bool topIsNowPlaying() const;
  std::shared_ptr<VKNowPlayingViewController> nowPlayingScreenForOrigin(platform::mediaplayer::OriginRef origin) const;

  /* A copy of the constructor argument, so the caller's struct need not outlive the delegate. */
  VKRadioFacilities _facilities;
  std::shared_ptr<platform::mediaui::Window> _window;
  /* Stays null until launch, which is why the background and foreground callbacks test it. */
  platform::mediaplayer::NowPlayingControllerRef _nowPlayingController;
  std::shared_ptr<platform::mediaui::SnapshotCoordinator> _snapshotCoordinator;
  std::optional<platform::mediaui::PlaybackControllerErrorHandler> _playbackControllerErrorHandler;
  /* Holds at most one step: a second URL that queues a push before activation replaces the first,
     and only the later screen appears. */
  std::function<void()> _openURLTransitionBlock;
  /* Kept so that the destructor can end the registration made at launch. */
  platform::NotificationCenter::ObserverTokenRef _reloadObserver;
};
