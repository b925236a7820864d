/*
 * Builds the real app and its delegate on the simulated platform and gives tests short ways to
 * look at the navigation stack. SetUp() only scripts the store and cache; a test calls launch()
 * itself, so it can first change what the app will find. The app and delegate are null until then,
 * and the stack helpers go through the delegate, so they may be used only after launch().
 */
#pragma once

#include "apps/radio/VKAppDelegate.h"
#include "apps/radio/VKApplication.h"
#include "apps/radio/VKPlayback.h"
#include "apps/radio/VKScreens.h"
#include "platform/mediaui/application.h"
#include "radio_fixture.h"

namespace radio_test {

// The app launched on the simulated platform with a signed-in store account and the
// catalogue pages of radio_fixture.h.
class AppFixture : public RadioFixture {
 protected:
  void SetUp() override {
    RadioFixture::SetUp();
    store.setInitialAccount(5, false);
    store.setPage(kFeaturedURL, kTopLevelPage);
    store.setPage(kRecentURL, kTopLevelPage);
    store.setPage(kThrumboURL, kLivePage);
    store.setPage(kMainURL, kMainPage);
    store.setPage("https://store.test/radio/genre/77", kGenrePage);
    store.setPage(kGenreURL, kGenrePage);
    makeCache();
    // This record outlives a single app, so it is cleared for each test.
    VKTopLevelCollectionViewController::resetFinishLoadingReportForTesting();
    facilities.playbackAppController->clear();
  }
  // Queued work runs first, while the app still exists. Then the shared reference and the
  // fixture's own are dropped, before the base class takes down what the app uses.
  void TearDown() override {
    env.runUntilIdle();
    platform::mediaui::Application::install(nullptr);
    app.reset();
    delegate.reset();
    RadioFixture::TearDown();
  }

  // The app is installed and has its delegate before it is launched. On return it is active and
  // idle, but delayed work such as prewarming is still to come.
  void launch(bool launchedToTest = false) {
    VKRegisterRadioClasses(facilities);
    app = std::make_shared<VKApplication>(facilities);
    app->setLaunchedToTest(launchedToTest);
    platform::mediaui::Application::install(app);
    delegate = std::make_shared<VKAppDelegate>(facilities);
    app->setDelegate(delegate);
    app->launch();
    app->becomeActive();
    env.runUntilIdle();
  }

  std::shared_ptr<platform::mediaui::NavigationController> nav() const { return delegate->navigationController(); }
  // The front of the stack is the root, whatever has been pushed above it.
  std::shared_ptr<VKTopLevelCollectionViewController> topLevel() const {
    return std::dynamic_pointer_cast<VKTopLevelCollectionViewController>(nav()->viewControllers().front());
  }
  template <typename T>
  std::shared_ptr<T> top() const {
    return std::dynamic_pointer_cast<T>(nav()->topViewController());
  }
  std::shared_ptr<VKNowPlayingViewController> nowPlayingOnTop() const { return top<VKNowPlayingViewController>(); }
  std::shared_ptr<VKNowPlayingViewController> nowPlayingScreen(const platform::mediaplayer::OriginRef& origin) const {
    return VKNowPlayingViewController::initWithNowPlayingInfoFromOrigin(facilities.notificationCenter,
                                                                        facilities.metricsReporter, origin);
  }
  size_t requestsTo(const std::string& url) const {
    size_t n = 0;
    // Each exact match adds 1, so repeated requests for one address are all counted.
    for (const auto& r : store.signedRequests()) n += r.url == url;
    return n;
  }
  // Replaces the origin's whole state, then drains the queue so that observers have seen it before
  // the test goes on.
  void setPlaying(const platform::mediaplayer::OriginRef& origin, std::string title = "Song") {
    platform::mediaplayer::NowPlayingState state;
    state.hasNowPlayingInfo = true;
    state.playbackRate = 1;
    state.title = std::move(title);
    state.trackIdentifier = "t0";
    player.setState(origin, state);
    env.runUntilIdle();
  }

  std::shared_ptr<VKApplication> app;
  std::shared_ptr<VKAppDelegate> delegate;
};

}  // namespace radio_test
