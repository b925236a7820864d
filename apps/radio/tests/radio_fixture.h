/*
 * Shared ground for the radio tests: a scripted store with canned pages, and a fixture that wires
 * the app's facilities to simulations. The store bag maps the app's keys to test addresses, and
 * tests attach the canned JSON to those addresses or store it in the cache directly. Simulations
 * are constructed as fixture members before SetUp collects them into the facilities, so that order
 * matters. Work is queued on the task environment, and helpers such as makeCache and perform run
 * it until idle before they return.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "apps/radio/VKRadioFacilities.h"
#include "apps/radio/VKStoreModelRadioRequest.h"
#include "apps/radio/VKStoreRequestCache.h"
#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/files/files.h"
#include "platform/mediaplayer/sim/simulated_media_player.h"
#include "platform/mediaui/ui.h"
#include "platform/networkmonitor/sim/simulated_network.h"
#include "platform/store/json.h"
#include "platform/store/sim/simulated_store.h"
#include "platform/system/sim/simulated_system.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace radio_test {

// These addresses serve both as values in the bag and as the keys under which pages are scripted,
// so a page set for one of them answers the request that the bag sends there.
inline constexpr const char* kRecentURL = "https://store.test/radio/recent";
inline constexpr const char* kFeaturedURL = "https://store.test/radio/featured";
inline constexpr const char* kThrumboURL = "https://store.test/radio/live";
inline constexpr const char* kMainURL = "https://store.test/radio/main";
inline constexpr const char* kGenreURL = "https://store.test/radio/genre/1234";

// The nesting matters: the addresses sit under radioTab, the same prefix that the cache keys
// carry, as in radioTab.radioStationsMain.
inline platform::Value storeBag() {
  using platform::Value;
  Value::Dictionary radioTab{{Value("recent"), Value(kRecentURL)},
                             {Value("featured"), Value(kFeaturedURL)},
                             {Value("thrumbo1ForWatch"), Value(kThrumboURL)},
                             {Value("radioStationsMain"), Value(kMainURL)}};
  return Value(Value::Dictionary{{Value("radioTab"), Value(radioTab)}});
}

// Two available stations, one listed as unavailable, one without an entry in the results.
inline const char* kTopLevelPage = R"({
  "contentIds": [{"id": "s3"}, {"id": "s1"}, {"id": "gone"}, {"id": "s2"}],
  "unavailableContent": ["s2"],
  "storePlatformData": {"lockup": {"results": {
    "s1": {"id": "s1", "name": "Morning Mix", "radioId": "ra.11", "artwork": {"url": "art/s1"}},
    "s2": {"id": "s2", "name": "Hidden", "radioId": "ra.12"},
    "s3": {"id": "s3", "name": "Night Jazz", "radioId": "ra.13"}}}}
})";

// Early ended in 2000 and Forever runs from 2000 to 2999, so Forever is the current show at any
// realistic test time and the live row's title stays stable.
inline const char* kLivePage = R"({
  "pageData": {"liveURLData": {"stationId": "live", "upcomingShows": [
    {"title": "Early", "startTime": "2000-01-01T00:00:00Z", "endTime": "2000-01-01T01:00:00Z"},
    {"title": "Forever", "startTime": "2000-01-01T00:00:00Z", "endTime": "2999-01-01T00:00:00Z"}]}},
  "storePlatformData": {"lockup": {"results": {
    "live": {"id": "live", "name": "Live One", "radioId": "ra.1000000001"}}}}
})";

// Exercises the uneven shapes of a guide page: f2 is marked unavailable and has no lockup, one
// fcKind is a string instead of a number, and the last child has a kind the guide does not know.
// Of the three featured entries, f1 and f3 remain.
inline const char* kMainPage = R"({
  "pageData": {
    "unAvailableContentIds": {"f2": true},
    "fcStructure": {"model": {"children": [
      {"fcKind": 388, "content": [{"contentId": "f1"}, {"contentId": "f2"}, {"contentId": "f3"}]},
      {"fcKind": "316"},
      {"fcKind": 391, "links": [{"label": "Pop", "url": "https://store.test/radio/genre/77"},
                                {"label": "Hip-Hop/R&B", "url": "https://store.test/radio/genre/1234"}]},
      {"fcKind": 5}]}}},
  "storePlatformData": {"lockup": {"results": {
    "f1": {"id": "f1", "name": "Feature One", "radioId": "ra.21"},
    "f3": {"id": "f3", "name": "Feature Three", "radioId": "ra.23"}}}}
})";

// The order comes from tamoIds; the results only supply the details for each ID.
inline const char* kGenrePage = R"({
  "pageData": {"tamoIds": ["g1", "g2"]},
  "storePlatformData": {"lockup": {"results": {
    "g1": {"id": "g1", "name": "Genre One", "radioId": "ra.31"},
    "g2": {"id": "g2", "name": "Genre Two", "radioId": "ra.32"}}}}
})";

// Dereferences the decoded value without a check, so the text must be valid JSON. It is meant for
// the constants above, not for damaged input.
inline platform::Value page(const char* text) { return *platform::store::decodeJSON(text); }

// Leaves the genre unset; a test that needs a genre request adds it afterwards.
inline std::shared_ptr<VKStoreModelRadioRequest> radioRequest(uint32_t type, std::string label = "Test") {
  auto r = std::make_shared<VKStoreModelRadioRequest>();
  r->setType(type);
  r->setLabel(std::move(label));
  return r;
}

// The URL is optional because a genre may exist without an address to load from.
inline std::shared_ptr<VKModelRadioGenre> genre(std::string name, std::optional<std::string> url) {
  auto g = std::make_shared<VKModelRadioGenre>();
  g->setName(std::move(name));
  g->setURL(std::move(url));
  return g;
}

// The simulations in force (they are reached only through the facilities' slots), with
// recorders of the test's own for what only the app reports to.
inline VKRadioFacilities testFacilities() {
  // Starts from the slots in force and replaces four of them, so the recorders begin empty for
  // each call and no events carry over from an earlier test.
  auto made = VKRadioFacilities::inForce();
  made.metricsReporter = std::make_shared<platform::mediaui::MetricsReporter>();
  made.prewarmer = std::make_shared<platform::mediaui::Prewarmer>();
  made.snapshotManager = std::make_shared<platform::mediaui::SnapshotManager>();
  made.artworkDataSource = std::make_shared<platform::mediaui::StoreArtworkDataSource>();
  return made;
}

// Virtual time, private directories, a scripted store, device and media player, the app's
// facilities made of them, and a fresh response cache in the temporary documents directory.
class RadioFixture : public ::testing::Test {
 protected:
  // Directories are redirected first, before anything can resolve a path. The string table and the
  // device variant belong to the whole process, so they are reset here to stop one test's settings
  // from reaching the next.
  void SetUp() override {
    tmp.usePlatformDirectories();
    facilities = testFacilities();
    platform::mediaui::StringTable::main().clear();
    platform::mediaui::setDeviceVariant(1);
    store.setBag(storeBag());
  }
  // Pending work is finished while the shared cache still exists; only then is the cache released,
  // so the next test cannot meet it. The members, simulations included, are destroyed after this.
  void TearDown() override {
    env.runUntilIdle();
    VKStoreRequestCache::setSharedCache(nullptr);
  }

  // Installs the cache as the shared one and lets its start-up work finish, so a test sees it
  // settled. A test that needs the state before that work calls create itself.
  std::shared_ptr<VKStoreRequestCache> makeCache() {
    auto c = VKStoreRequestCache::create(facilities.store, facilities.preferences, facilities.notificationCenter,
                                         documents());
    VKStoreRequestCache::setSharedCache(c);
    env.runUntilIdle();
    return c;
  }
  std::string documents() const { return tmp.file("Documents"); }
  std::string cacheFile() const { return platform::files::joinPath(documents(), kVKCacheFileName); }
  // Returns a marker for a file that cannot be read, which keeps a missing file distinct from one
  // that exists and is empty.
  std::string fileText(const std::string& path) const {
    auto data = platform::files::readFile(path);
    return data ? std::string(data->begin(), data->end()) : std::string("<missing>");
  }

  // The flag tells a handler that was never called from one called with neither a response nor an
  // error.
  struct Result {
    bool called = false;
    platform::store::ModelResponseRef response;
    platform::ErrorRef error;
  };
  Result perform(const std::shared_ptr<VKStoreModelRadioRequest>& request) {
    // Shared with the handler, so a request that keeps its handler beyond this call still writes
    // to live memory. The caller gets a copy of what had arrived once the queue was idle.
    auto result = std::make_shared<Result>();
    request->performWithResponseHandler([result](platform::store::ModelResponseRef r, platform::ErrorRef e) {
      result->called = true;
      result->response = r;
      result->error = e;
    });
    env.runUntilIdle();
    return *result;
  }

  // Declared first and so destroyed last: the simulations and the facilities built on it go away
  // while the task environment still exists. The facilities, declared last, release their
  // references before the simulations end.
  platform::testing::TaskEnvironment env;
  platform::testing::TempDir tmp;
  platform::testing::LogCapture logs;
  platform::system::sim::SimulatedSystem system;
  platform::deviceattributes::sim::SimulatedDeviceAttributes attributes;
  platform::store::sim::SimulatedStore store;
  platform::mediaplayer::sim::SimulatedMediaPlayer player;
  platform::networkmonitor::sim::SimulatedNetwork network;
  VKRadioFacilities facilities;
};

}  // namespace radio_test
