/*
 * The response cache is driven through its life: a page is stored under a key made from its
 * request, kept in memory, and written to one JSON file by queued work. Tests therefore wait for
 * pending work before they read the file. Lookups use memory and fall back to the file when memory
 * was dropped, which several tests prove by comparing or deleting the file. Changes of account or
 * subscription wipe both copies, whether they come while the app runs or between two runs, except
 * in demo mode.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/notificationcenter/notification_center.h"
#include "platform/prefs/preferences.h"
#include "radio_fixture.h"

using namespace radio_test;
using platform::Value;

class ResponseCacheTest : public RadioFixture {
 protected:
  // Two requests with different keys, so a test can change one entry and check that the other
  // survives.
  std::shared_ptr<VKStoreModelRadioRequest> mainRequest = radioRequest(VKStoreModelRadioRequestTypeStationsMain, "Station Guide");
  std::shared_ptr<VKStoreModelRadioRequest> liveRequest = radioRequest(VKStoreModelRadioRequestTypeThrumbo1, "Thrumbo 1");

  // Empty when the text is not valid JSON, so callers assert on it before they look inside.
  std::optional<Value> fileJSON() { return platform::store::decodeJSON(fileText(cacheFile())); }
  std::optional<Value> pref(const char* key) {
    auto prefs = facilities.preferences;
    // Brings the domain up to date first, so the value read is what the cache wrote and not an
    // older copy.
    prefs->synchronize(kVKRadioPreferencesDomain);
    return prefs->copyValue(kVKRadioPreferencesDomain, key);
  }
  // A run of the app that caches the main page and ends; the next run's cache is made anew
  // from what it left, without becoming the shared one.
  std::shared_ptr<VKStoreRequestCache> nextRunAfterCachingTheMainPage(std::function<void()> betweenRuns) {
    {
      // The block ends this reference, and setSharedCache(nullptr) drops the shared one, so the
      // first run's cache is gone before the change between runs happens. Two caches on the same
      // file would blur what the second one learned from disk.
      auto cache = makeCache();
      cache->storeResponse_forRequest(page(kMainPage), mainRequest.get());
      cache->waitForPendingWork();
      VKStoreRequestCache::setSharedCache(nullptr);
    }
    env.runUntilIdle();
    betweenRuns();
    // The queue is deliberately not run after creation: the caller's first lookup meets a cache
    // whose start-up work may still be pending.
    return VKStoreRequestCache::create(facilities.store, facilities.preferences, facilities.notificationCenter,
                                       documents());
  }
};

// The first lookup reads a file that exists but is empty. That counts as a failed load and a miss,
// not as a fatal error.
TEST_F(ResponseCacheTest, FirstRunCreatesAnEmptyFileThenWritesOneObject) {
  auto cache = makeCache();
  EXPECT_EQ(fileText(cacheFile()), "");
  EXPECT_TRUE(logs.contains("[Caching] Creating disk cache file"));
  EXPECT_FALSE(cache->cachedResponseForRequest(mainRequest.get()));
  EXPECT_TRUE(logs.contains("[Caching] Failed to load dictionary from disk - Error"));
  EXPECT_TRUE(logs.contains("[Caching] No cached response for Station Guide"));

  cache->storeResponse_forRequest(page(kMainPage), mainRequest.get());
  cache->waitForPendingWork();
  auto json = fileJSON();
  ASSERT_TRUE(json && json->asDictionary());
  // One stored page gives one top-level entry, so the file holds nothing besides the page.
  ASSERT_EQ(json->asDictionary()->size(), 1u);
  EXPECT_EQ(*json->get("radioTab.radioStationsMain"), page(kMainPage));
  EXPECT_TRUE(logs.contains("[Caching] Found cached response for Station Guide") ||
              cache->cachedResponseForRequest(mainRequest.get()));
}

TEST_F(ResponseCacheTest, StoresInABurstMakeOneFileWrite) {
  auto cache = makeCache();
  // Creation may already have caused a write, so the test counts from here instead of from zero.
  int before = cache->persistenceRuns();
  cache->storeResponse_forRequest(page(kMainPage), mainRequest.get());
  cache->storeResponse_forRequest(page(kLivePage), liveRequest.get());
  cache->waitForPendingWork();
  // Waiting covers the write already queued; running until idle would also bring out a second one,
  // which the count of exactly one forbids.
  env.runUntilIdle();
  EXPECT_EQ(cache->persistenceRuns() - before, 1);
  auto json = fileJSON();
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->get("radioTab.radioStationsMain"));
  EXPECT_TRUE(json->get("radioTab.thrumbo1ForWatch"));
}

TEST_F(ResponseCacheTest, StoringNoPageRemovesTheEntry) {
  auto cache = makeCache();
  cache->storeResponse_forRequest(page(kMainPage), mainRequest.get());
  cache->storeResponse_forRequest(page(kLivePage), liveRequest.get());
  cache->waitForPendingWork();
  // An absent page means removal. The file is rewritten without that key, and the live entry
  // stays.
  cache->storeResponse_forRequest(std::nullopt, mainRequest.get());
  cache->waitForPendingWork();
  EXPECT_TRUE(logs.contains("[Caching] Removing cached response for Station Guide"));
  auto json = fileJSON();
  ASSERT_TRUE(json);
  EXPECT_FALSE(json->get("radioTab.radioStationsMain"));
  EXPECT_TRUE(json->get("radioTab.thrumbo1ForWatch"));
}

// A null request has no key. Both directions log the attempt and return, and the lookup answers as
// a miss.
TEST_F(ResponseCacheTest, NilRequestIsLoggedAndIgnored) {
  auto cache = makeCache();
  cache->storeResponse_forRequest(page(kMainPage), nullptr);
  EXPECT_FALSE(cache->cachedResponseForRequest(nullptr));
  EXPECT_TRUE(logs.contains("[Caching] Attempting to cache response for nil request"));
  EXPECT_TRUE(logs.contains("[Caching] Attempting to fetch cached response for nil request"));
}

TEST_F(ResponseCacheTest, AccountChangeWipesMemoryAndFileAndRemembersTheDSID) {
  store.setInitialAccount(7, false);
  auto cache = makeCache();
  cache->storeResponse_forRequest(page(kMainPage), mainRequest.get());
  cache->waitForPendingWork();
  ASSERT_TRUE(platform::files::fileExists(cacheFile()));

  // The account moves from 7 to 8. The cache hears of it through a notification, so the queue has
  // to run before the wipe can be seen.
  store.setActiveAccountDSID(8);
  env.runUntilIdle();
  EXPECT_TRUE(logs.contains("[Caching] Clearing cache for account store change"));
  EXPECT_FALSE(platform::files::fileExists(cacheFile()));
  EXPECT_FALSE(cache->cachedResponseForRequest(mainRequest.get()));
  // The new ID is remembered as an unsigned 64-bit value; a later run compares with it to notice a
  // change it did not witness.
  EXPECT_EQ(pref(kVKPreferencesCacheActiveDSIDKey), Value(uint64_t{8}));

  // Filled again so the second wipe has something to remove. The logs are cleared as well, or the
  // message from the first wipe would satisfy the next check.
  cache->storeResponse_forRequest(page(kMainPage), mainRequest.get());
  cache->waitForPendingWork();
  logs.clear();
  // An ID of 0 is a change like the others: 8 to 0 clears the cache too.
  store.setActiveAccountDSID(0);
  env.runUntilIdle();
  EXPECT_TRUE(logs.contains("[Caching] Clearing cache for account store change"));
  EXPECT_FALSE(cache->cachedResponseForRequest(mainRequest.get()));
}

TEST_F(ResponseCacheTest, ChangesWhileNotRunningWipeBeforeTheFirstLookup) {
  store.setInitialAccount(7, false);
  // Subscribed while the app was not running.
  auto cache = nextRunAfterCachingTheMainPage([this] { store.setInitialAccount(7, true); });
  // The account is still 7 and only the subscription went from false to true. No queued work has
  // run since creation, so the comparison must happen by the time of this lookup, or the former
  // status's page would be served.
  EXPECT_FALSE(cache->cachedResponseForRequest(mainRequest.get()));
  EXPECT_TRUE(logs.contains("[Caching] Clearing cache for subscription status change"));
  EXPECT_EQ(pref(kVKPreferencesCacheSubscriberStatusKey), Value(true));
}

// The counterpart to the case above: with nothing changed between the runs, the page written by
// the first must be found by the second.
TEST_F(ResponseCacheTest, SameAccountAndSubscriptionKeepThePages) {
  store.setInitialAccount(7, true);
  auto cache = nextRunAfterCachingTheMainPage([] {});
  EXPECT_TRUE(cache->cachedResponseForRequest(mainRequest.get()));
}

TEST_F(ResponseCacheTest, MemoryWarningDropsOnlyTheMemoryCopy) {
  auto cache = makeCache();
  cache->storeResponse_forRequest(page(kMainPage), mainRequest.get());
  cache->waitForPendingWork();
  // The file's text is kept to show that the warning leaves it untouched to the byte.
  std::string written = fileText(cacheFile());

  facilities.notificationCenter->postNotificationName_userInfo(
      platform::mediaui::kApplicationDidReceiveMemoryWarningNotification);
  env.runUntilIdle();
  EXPECT_EQ(fileText(cacheFile()), written);
  // The next lookup reads the file again.
  ASSERT_TRUE(platform::files::removeFile(cacheFile()));
  // With the file gone, a page still held in memory would be found here. The miss and the failed
  // load together prove that memory was emptied.
  EXPECT_FALSE(cache->cachedResponseForRequest(mainRequest.get()));
  EXPECT_TRUE(logs.contains("[Caching] Failed to load dictionary from disk"));
}

TEST_F(ResponseCacheTest, DamagedFileCountsAsEmpty) {
  // No cache exists yet to create the directory, so the damaged file needs it made first.
  ASSERT_TRUE(platform::files::createDirectories(documents()));
  // The text breaks off after pageData, as an interrupted write might leave it. The key itself is
  // readable, but no entry is salvaged.
  std::string damaged = R"({"radioTab.radioStationsMain": {"pageData": )";
  ASSERT_TRUE(platform::files::writeFileAtomically(cacheFile(), platform::Data(damaged.begin(), damaged.end())));
  auto cache = makeCache();
  EXPECT_FALSE(cache->cachedResponseForRequest(mainRequest.get()));
  EXPECT_TRUE(logs.contains("[Caching] Failed to load dictionary from disk"));
  cache->storeResponse_forRequest(page(kLivePage), liveRequest.get());
  cache->waitForPendingWork();
  auto json = fileJSON();
  ASSERT_TRUE(json);
  // The next store replaces the broken text completely: one entry, the live page, and no trace of
  // the damaged one.
  EXPECT_EQ(json->asDictionary()->size(), 1u);
}

TEST_F(ResponseCacheTest, PageThatJSONCannotHoldIsNotWrittenAndMemoryIsDropped) {
  auto cache = makeCache();
  cache->storeResponse_forRequest(page(kMainPage), mainRequest.get());
  cache->waitForPendingWork();
  std::string written = fileText(cacheFile());
  // A date has no JSON form, so encoding the whole dictionary fails although the main page in it
  // is fine.
  cache->storeResponse_forRequest(Value(Value::Dictionary{{Value("when"), Value(platform::Date(5))}}),
                                  liveRequest.get());
  cache->waitForPendingWork();
  EXPECT_TRUE(logs.contains("[Caching] Encountered invalid argument exception."));
  EXPECT_EQ(fileText(cacheFile()), written);
  // After the failure memory is dropped and the lookup goes back to the intact file. The main page
  // is found there, while the live page that could not be written is lost.
  EXPECT_TRUE(cache->cachedResponseForRequest(mainRequest.get()));
  EXPECT_FALSE(cache->cachedResponseForRequest(liveRequest.get()));
}

TEST_F(ResponseCacheTest, DemoModeUsesTheDemoLocationAndIsNeverWiped) {
  // Set before the cache is created, so that the demo location resolves inside the temporary
  // directory and not in a real shared one.
  setenv(kVKSharedCachesDirectoryVariable, tmp.file("shared").c_str(), 1);
  system.setDemoModeEnabled(true);
  store.setInitialAccount(3, false);
  auto cache = makeCache();
  cache->storeResponse_forRequest(page(kMainPage), mainRequest.get());
  cache->waitForPendingWork();
  std::string demoFile = platform::files::joinPath(VKStoreRequestCache::demoCacheLocation(), kVKCacheFileName);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(demoFile.rfind(tmp.file("shared"), 0), 0u);
  // The dotted key appears literally in the text, so the file is flat: one long key per page and
  // no nested radioTab object.
  EXPECT_NE(fileText(demoFile).find("radioTab.radioStationsMain"), std::string::npos);
  // Account and subscription both change, and either would wipe an ordinary cache. In demo mode
  // the file and the page stay.
  store.setActiveAccountDSID(4);
  store.setMusicSubscriber(true);
  env.runUntilIdle();
  EXPECT_TRUE(platform::files::fileExists(demoFile));
  EXPECT_TRUE(cache->cachedResponseForRequest(mainRequest.get()));
  // The variable belongs to the process and would otherwise steer later tests.
  unsetenv(kVKSharedCachesDirectoryVariable);
}

TEST_F(ResponseCacheTest, KeysByKind) {
  struct Case {
    uint32_t type;
    std::optional<std::string> key;
  };
  // A kind without a key is never cached: types 4 and 12 yield none, while 1 and 2 map to fixed
  // keys.
  for (const Case& c : {Case{1, "radioTab.thrumbo1ForWatch"}, Case{2, "radioTab.radioStationsMain"},
                        Case{4, std::nullopt}, Case{12, std::nullopt}}) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(VKStoreRequestCache::_requestStringForStoreRequest(*radioRequest(c.type)), c.key);
  }
  auto g = radioRequest(VKStoreModelRadioRequestTypeGenre);
  g->setGenre(genre("Pop", kGenreURL));
  // The genre's name completes the key and its URL plays no part, so the same name at another
  // address would share this entry.
  EXPECT_EQ(VKStoreRequestCache::_requestStringForStoreRequest(*g), "radioTab.genre.Pop");
}
