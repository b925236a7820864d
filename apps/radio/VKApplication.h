/*
 * Connects the radio app's automated tests with its screens and playback origins. A test arrives
 * by name at runTest_options with its options in one platform::Value, the type the private _run
 * methods also take. The navigation helpers report through completions, which hand over the screen
 * reached so that a later step can work on it. As an origin observer, the same object also turns
 * changes in playback into a single app-wide notification.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "apps/radio/VKPlayback.h"
#include "apps/radio/VKRadioFacilities.h"
#include "platform/mediaplayer/model.h"
#include "platform/store/model_request.h"
#include "platform/mediaplayer/playback.h"
#include "platform/mediaui/application.h"
#include "platform/mediaui/screens.h"

// Observers match on this exact string, so changing it means changing whoever listens by literal
// name too.
inline constexpr const char* kVKNowPlayingControllerStateChangedNotification = "_NowPlayingControllerStateChanged";

class VKTopLevelCollectionViewController;
class VKStationGuideTableViewController;
class VKStationsCollectionViewController;

// The radio app's application object; it also runs the app's automated performance tests.
class VKApplication : public platform::mediaui::Application, public platform::mediaplayer::OriginObserver {
 public:
  // Copies the facilities, so the caller's struct need not outlive the application.
  explicit VKApplication(const VKRadioFacilities& facilities) : _facilities(facilities) {}
  std::string className() const override { return "VKApplication"; }

  bool runTest_options(const std::string& name, const platform::Value& options) override;
  static std::string _extendLaunchTest() { return "LoadTopLevel"; }
  void _finishLoadingTopLevel();

  // Origin-observer callbacks: each posts the state-changed notification.
  void originObserver_didUpdateNowPlayingInfoForOrigin(const platform::mediaplayer::OriginRef& origin) override;
  void originObserver_didUpdatePlaybackStateForOrigin(const platform::mediaplayer::OriginRef& origin) override;
  void originObserver_didUpdateNowPlayingApplicationBundleIdentifierForOrigin(const platform::mediaplayer::OriginRef& origin) override;
  void originObserver_didUpdateSupportedCommandsForOrigin(const platform::mediaplayer::OriginRef& origin) override;
  void originObserver_didUpdateElapsedTimeForOrigin(const platform::mediaplayer::OriginRef& origin) override;
  void originObserver_didUpdateTimestampForOrigin(const platform::mediaplayer::OriginRef& origin) override;

  using ScreenCompletion = std::function<void(std::shared_ptr<platform::mediaui::ViewController>)>;
  void _navigateToTopLevelWithCompletion(ScreenCompletion completion);
  // These helpers take the origin by value, so an implementation can keep its own reference until
  // the completion runs, even after the caller has dropped its own.
  void _navigateToStationGuideForOrigin_completion(platform::mediaplayer::OriginRef origin, ScreenCompletion completion);
  void _navigateToGenreForOrigin_completion(platform::mediaplayer::OriginRef origin, ScreenCompletion completion);
  void _navigateToNowPlayingForOrigin_startingPlaybackOfIntent_waitForPlaybackToStart_completion(
      platform::mediaplayer::OriginRef origin, platform::mediaplayer::PlaybackIntentRef intent, bool wait,
      ScreenCompletion completion);
  // The completion carries no screen, unlike ScreenCompletion, because a skip changes the track
  // and not the screen.
  void _skipToNextTrackForOrigin_completion(platform::mediaplayer::OriginRef origin, std::function<void()> completion);
  // Returns the app's own intent type rather than the platform base, so a caller can still read
  // the station or set the feature name.
  std::shared_ptr<VKPlaybackIntent> _playbackIntentWithTestOptions_iteration_contentLoader(
      const platform::Value& options, uint64_t iteration, const platform::mediaui::ContentLoaderRef& loader);
  // The intent above from a catalogue screen's content; none (and no failure) from another screen.
  std::shared_ptr<VKPlaybackIntent> _playbackIntentWithTestOptions_iteration_screen(
      const platform::Value& options, uint64_t iteration, const std::shared_ptr<platform::mediaui::ViewController>& screen);
  std::shared_ptr<platform::mediaui::NavigationController> _navigationController() const;
  // The playback origin named by the options: "origin" is "local", "companion" or an identifier.
  platform::mediaplayer::OriginRef originFromOptions(const platform::Value& options) const;

  // Static, so the count belongs to the process and not to one application object.
  static uint64_t startPlaybackIterationCounter();
  // How long PlaybackAutomation waits for the station page before it fails: the store's
  // own request timeout.
  static constexpr double kPlaybackAutomationLookupTimeoutSeconds =
      platform::store::ModelRequestOperation::kDefaultTimeout;

 private:
  void _runScrollTopLevelTestWithOptions(const platform::Value& options);
  void _runScrollStationGuideTestWithOptions(const platform::Value& options);
  void _runScrollGenreTestWithOptions(const platform::Value& options);
  void _runNavigateAppTestWithOptions(const platform::Value& options);
  void _runStartPlaybackTestWithOptions(const platform::Value& options);
  void _runSkipToNextTrackTestWithOptions(const platform::Value& options);
  void _runPlaybackAutomationTestWithOptions(const platform::Value& options);
  // Takes the station itself, so the lookup limited by kPlaybackAutomationLookupTimeoutSeconds has
  // to have produced one before this is called.
  void _runPlaybackAutomationWithStation_options(const platform::mediaplayer::RadioStationRef& station,
                                                 const platform::Value& options);
  void postStateChanged();
  // The result is signed while the intent builders take a uint64_t iteration. Keep the two apart
  // in comparisons: a negative count converted to unsigned, such as -1, becomes the largest
  // uint64_t.
  int64_t iterations(const platform::Value& options, bool minimalMeansOne) const;

  VKRadioFacilities _facilities;
};

// Makes VKApplication and VKAppDelegate known to the application table, each made with the
// facilities given.
void VKRegisterRadioClasses(const VKRadioFacilities& facilities);
