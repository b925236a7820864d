#pragma once

#include <memory>
#include <string>

#include "platform/mediaplayer/model.h"
#include "platform/mediaplayer/playback.h"
#include "platform/mediaui/screens.h"
#include "platform/notificationcenter/notification_center.h"

// The one radio now-playing controller of the process (options 2), never released.
const platform::media::NowPlayingControllerRef& sharedRadioNowPlayingController();

// The wish to play one radio station, on the watch or on the phone.
class VKPlaybackIntent : public platform::media::PlaybackIntent, public platform::ui::PlayActivityReporting {
 public:
  static std::shared_ptr<VKPlaybackIntent> intentWithStation(platform::media::RadioStationRef station);

  std::string className() const override { return "VKPlaybackIntent"; }
  std::string description() const override;
  std::string title() const override { return station_ ? station_->name() : std::string(); }

  const platform::media::RadioStationRef& station() const { return station_; }
  void setStation(platform::media::RadioStationRef station) { station_ = std::move(station); }
  const std::string& playActivityFeatureName() const { return featureName_; }
  void setPlayActivityFeatureName(std::string name) { featureName_ = std::move(name); }

  platform::media::CorePlaybackIntent coreIntent() const override;
  void getCompanionPlaybackQueueRepresentationWithCompletionHandler(
      const std::function<void(std::optional<platform::media::SystemAppPlaybackQueue>, platform::ErrorRef)>& completion)
      const override;
  void configurePlayActivityInfoWithViewController(const platform::ui::ViewController& viewController) override;
  bool isEqual(const platform::media::PlaybackIntent* other) const override;

 private:
  platform::media::RadioStationRef station_;
  std::string featureName_;
};
using VKPlaybackIntentRef = std::shared_ptr<VKPlaybackIntent>;

// The app's now-playing screen; shows a loading placeholder until the chosen station plays.
class VKNowPlayingViewController : public platform::ui::NowPlayingViewControllerBase {
 public:
  static std::shared_ptr<VKNowPlayingViewController> initWithPlaybackIntent_preventingAutomaticPlayback_origin(
      platform::media::PlaybackIntentRef intent, bool prevent, platform::media::OriginRef origin);
  static std::shared_ptr<VKNowPlayingViewController> initWithNowPlayingInfoFromOrigin(platform::media::OriginRef origin);
  ~VKNowPlayingViewController() override;
  std::string className() const override { return "VKNowPlayingViewController"; }
  std::string viewControllerTitle() const override { return title_; }

  const platform::media::PlaybackIntentRef& playbackIntent() const { return _playbackIntent; }
  const platform::media::OriginRef& origin() const { return _origin; }
  bool shouldUseLoadingPlaceholderNowPlayingInfo() const { return _shouldUseLoadingPlaceholderNowPlayingInfo; }

  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void _handleOriginDidResetPlaybackIntentNotification(const platform::Notification& notification);

 private:
  VKNowPlayingViewController();
  void setUp(platform::media::PlaybackIntentRef intent, bool prevent, platform::media::OriginRef origin);
  void _updatePlaceholderNowPlayingInfoIfNeeded();

  platform::media::PlaybackIntentRef _playbackIntent;
  platform::media::OriginRef _origin;
  bool _initialPlaceholderPlaybackStateIsPaused = false;
  bool _shouldUseLoadingPlaceholderNowPlayingInfo = true;
  std::string title_;
  platform::NotificationCenter::ObserverTokenRef resetObserver_;
};
