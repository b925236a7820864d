/*
 * Pairs a playable radio station with the screen that shows it playing. A caller wraps the station
 * in an intent, may let a view controller supply its play-activity name, and hands the intent with
 * an origin to a screen factory. The screen can also be made from an origin alone, using the
 * intent the shared controller reports for it. The factories are the way in because setup needs a
 * screen that is already shared.
 */
#pragma once

#include <memory>
#include <string>

#include "platform/mediaplayer/model.h"
#include "platform/mediaplayer/playback.h"
#include "platform/mediaui/screens.h"
#include "platform/mediaui/ui.h"
#include "platform/notificationcenter/notification_center.h"

// The one radio now-playing controller of the process (options 2), never released.
const platform::mediaplayer::NowPlayingControllerRef& sharedRadioNowPlayingController();

// The wish to play one radio station, on the watch or on the phone.
class VKPlaybackIntent : public platform::mediaplayer::PlaybackIntent, public platform::mediaui::PlayActivityReporting {
 public:
  static std::shared_ptr<VKPlaybackIntent> intentWithStation(platform::mediaplayer::RadioStationRef station);

  std::string className() const override { return "VKPlaybackIntent"; }
  std::string description() const override;
  std::string title() const override { return station_ ? station_->name() : std::string(); }

  const platform::mediaplayer::RadioStationRef& station() const { return station_; }
  void setStation(platform::mediaplayer::RadioStationRef station) { station_ = std::move(station); }
  const std::string& playActivityFeatureName() const { return featureName_; }
  // configurePlayActivityInfoWithViewController overwrites a name set here, and clears it when the
  // view controller has no navigation controller.
  void setPlayActivityFeatureName(std::string name) { featureName_ = std::move(name); }

  platform::mediaplayer::CorePlaybackIntent coreIntent() const override;
  void getCompanionPlaybackQueueRepresentationWithCompletionHandler(
      const std::function<void(std::optional<platform::mediaplayer::SystemAppPlaybackQueue>, platform::ErrorRef)>& completion)
      const override;
  void configurePlayActivityInfoWithViewController(const platform::mediaui::ViewController& viewController) override;
  // Equal means the same station by identifiers, not the same object, which lets the screen
  // recognise a station that is already current.
  bool isEqual(const platform::mediaplayer::PlaybackIntent* other) const override;

 private:
  // May be null; the title and the station identifiers handed to playback are then empty.
  platform::mediaplayer::RadioStationRef station_;
  std::string featureName_;
};
using VKPlaybackIntentRef = std::shared_ptr<VKPlaybackIntent>;

// The app's now-playing screen; shows a loading placeholder until the chosen station plays.
class VKNowPlayingViewController : public platform::mediaui::NowPlayingViewControllerBase {
 public:
  using NotificationCenterRef = std::shared_ptr<platform::NotificationCenter>;
  using MetricsReporterRef = std::shared_ptr<platform::mediaui::MetricsReporter>;
  // With prevent set, the loading placeholder appears paused unless the origin is already playing.
  static std::shared_ptr<VKNowPlayingViewController> initWithPlaybackIntent_preventingAutomaticPlayback_origin(
      NotificationCenterRef notificationCenter, MetricsReporterRef metricsReporter,
      platform::mediaplayer::PlaybackIntentRef intent, bool prevent, platform::mediaplayer::OriginRef origin);
  static std::shared_ptr<VKNowPlayingViewController> initWithNowPlayingInfoFromOrigin(
      NotificationCenterRef notificationCenter, MetricsReporterRef metricsReporter,
      platform::mediaplayer::OriginRef origin);
  ~VKNowPlayingViewController() override;
  std::string className() const override { return "VKNowPlayingViewController"; }
  std::string viewControllerTitle() const override { return title_; }

  const platform::mediaplayer::PlaybackIntentRef& playbackIntent() const { return _playbackIntent; }
  const platform::mediaplayer::OriginRef& origin() const { return _origin; }
  bool shouldUseLoadingPlaceholderNowPlayingInfo() const { return _shouldUseLoadingPlaceholderNowPlayingInfo; }

  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void _handleOriginDidResetPlaybackIntentNotification(const platform::Notification& notification);

 private:
  VKNowPlayingViewController(NotificationCenterRef notificationCenter, MetricsReporterRef metricsReporter);
  // Requires a shared_ptr to own the screen already. A repeated call removes the earlier reset
  // observer first, so one notification is not handled twice.
  void setUp(platform::mediaplayer::PlaybackIntentRef intent, bool prevent, platform::mediaplayer::OriginRef origin);
  void _updatePlaceholderNowPlayingInfoIfNeeded();

  NotificationCenterRef _notificationCenter;
  MetricsReporterRef _metricsReporter;
  platform::mediaplayer::PlaybackIntentRef _playbackIntent;
  platform::mediaplayer::OriginRef _origin;
  bool _initialPlaceholderPlaybackStateIsPaused = false;
  // Recomputed by setUp and cleared once the placeholder has been shown, so later appearances
  // leave the displayed state alone.
  bool _shouldUseLoadingPlaceholderNowPlayingInfo = true;
  // Taken from the intent in setUp, so giving the intent another station afterwards does not
  // change it.
  std::string title_;
  // Kept so that the destructor can unregister the block; null until setUp has run.
  platform::NotificationCenter::ObserverTokenRef resetObserver_;
};
