/*
 * Runs radio store requests from their type, genre and URL down to the response, the error and
 * what is left in the cache. A request resolves its address first, so missing input ends it before
 * a signed request is recorded, and a good page reaches the handler before it is stored. Cache
 * writes happen as pending work, hence the waits before the cache or its file is read. Each test
 * sets up the store's pages, bag or failures before it performs the request.
 */
#include <gtest/gtest.h>

#include "radio_fixture.h"

using namespace radio_test;
using platform::store::kErrorDomain;

class StoreRequestTest : public RadioFixture {
 protected:
  // The base fixture is set up before the cache is made. Both top level addresses serve the same
  // page, so a response alone cannot tell which one was asked; tests look at the signed requests
  // for that.
  void SetUp() override {
    RadioFixture::SetUp();
    cache = makeCache();
    store.setPage(kFeaturedURL, kTopLevelPage);
    store.setPage(kRecentURL, kTopLevelPage);
  }
  std::shared_ptr<VKStoreRequestCache> cache;
};

TEST_F(StoreRequestTest, TopLevelURLAndCacheKeyFollowTheSubscription) {
  for (bool subscriber : {false, true}) {
    SCOPED_TRACE(subscriber);
    store.setInitialAccount(5, subscriber);
    // Records are cleared on each pass so that exactly one signed request is counted for the
    // subscriber as well as for the non-subscriber. The cache key changes along with the address,
    // which keeps the two pages apart.
    store.clearRecords();
    auto request = radioRequest(VKStoreModelRadioRequestTypeTopLevel);
    request->setSaveResponseToCache(true);
    auto result = perform(request);
    ASSERT_TRUE(result.response);
    ASSERT_EQ(store.signedRequests().size(), 1u);
    EXPECT_EQ(store.signedRequests()[0].url, subscriber ? kRecentURL : kFeaturedURL);
    EXPECT_EQ(VKStoreRequestCache::_requestStringForStoreRequest(*request),
              subscriber ? "radioTab.recent" : "radioTab.featured");
    cache->waitForPendingWork();
    EXPECT_TRUE(cache->cachedResponseForRequest(request.get()));
  }
}

TEST_F(StoreRequestTest, MissingInputsFailWithTheirStoreCodesBeforeTheNetwork) {
  struct Case {
    const char* name;
    std::shared_ptr<VKStoreModelRadioRequest> request;
    int64_t code;
  };
  // Three different gaps lead to the same code 137: a genre request without a genre, a genre that
  // has no URL, and a URL request without a URL.
  auto noGenre = radioRequest(VKStoreModelRadioRequestTypeGenre);
  auto genreWithoutURL = radioRequest(VKStoreModelRadioRequestTypeGenre);
  genreWithoutURL->setGenre(genre("Pop", std::nullopt));
  auto noURL = radioRequest(VKStoreModelRadioRequestTypeURL);
  std::vector<Case> cases{{"no genre", noGenre, 137}, {"genre without URL", genreWithoutURL, 137},
                          {"no URL", noURL, 137}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.clearRecords();
    auto result = perform(c.request);
    ASSERT_TRUE(result.called);
    EXPECT_FALSE(result.response);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->is(kErrorDomain, c.code));
    EXPECT_TRUE(store.signedRequests().empty());
  }
  // With an empty bag the stations main request has nowhere to take its address from, and this
  // reports 124 rather than 137.
  store.setBag(platform::Value(platform::Value::Dictionary{}));
  auto result = perform(radioRequest(VKStoreModelRadioRequestTypeStationsMain));
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->is(kErrorDomain, 124));
}

TEST_F(StoreRequestTest, KindOutsideTheTableFailsInTheLoadWithoutAnError) {
  // Type 9 still reaches the handler with an error, but in the load error domain instead of the
  // store domain used for missing input.
  auto result = perform(radioRequest(9));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain(), platform::store::kLoadErrorDomain);
  EXPECT_TRUE(store.signedRequests().empty());
}

TEST_F(StoreRequestTest, URLRequestLoadsButIsNeverCached) {
  store.setPage("https://store.test/any", kTopLevelPage);
  auto request = radioRequest(VKStoreModelRadioRequestTypeURL);
  request->setURL("https://store.test/any");
  request->setSaveResponseToCache(true);
  auto result = perform(request);
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->results()->totalItemCount(), 2u);
  cache->waitForPendingWork();
  env.runUntilIdle();
  // The cache file holds an empty dictionary although saving was asked for: a request of the URL
  // type gets no entry. A page that fails to parse, by contrast, leaves the file text empty.
  EXPECT_EQ(fileText(cacheFile()), "{}");
  EXPECT_FALSE(cache->cachedResponseForRequest(request.get()));
}

TEST_F(StoreRequestTest, PageThatIsNotADictionaryFailsAndIsNotCached) {
  // The page is valid JSON but an array at the top, so it is refused with code 111 even though the
  // load itself worked.
  store.setPage(kFeaturedURL, "[1, 2]");
  auto request = radioRequest(VKStoreModelRadioRequestTypeTopLevel);
  request->setSaveResponseToCache(true);
  auto result = perform(request);
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->is(kErrorDomain, 111));
  EXPECT_FALSE(cache->cachedResponseForRequest(request.get()));
  EXPECT_EQ(fileText(cacheFile()), "");
}

TEST_F(StoreRequestTest, HandlerRunsBeforeTheCacheStore) {
  auto request = radioRequest(VKStoreModelRadioRequestTypeTopLevel, "Top Level");
  request->setSaveResponseToCache(true);
  // Starting from true means the test also fails if the handler is never run.
  bool cachedWhenHandled = true;
  request->performWithResponseHandler([&](platform::store::ModelResponseRef, platform::ErrorRef) {
    cachedWhenHandled = logs.contains("[Caching] Caching response for Top Level");
  });
  env.runUntilIdle();
  EXPECT_FALSE(cachedWhenHandled);
  EXPECT_TRUE(logs.contains("[Caching] Caching response for Top Level"));
}

TEST_F(StoreRequestTest, CachedPageIsDeliveredAtOnceAndThenInvalidated) {
  auto request = radioRequest(VKStoreModelRadioRequestTypeTopLevel, "Top Level");
  cache->storeResponse_forRequest(page(kTopLevelPage), request.get());
  cache->waitForPendingWork();
  store.clearRecords();
  request->setUseCacheIfAvailable(true);
  // The result is shared with the handler so that it can be examined again after the loop has run.
  // The same response is valid inside the handler and invalid afterwards, while its two items
  // remain readable.
  auto result = std::make_shared<Result>();
  request->performWithResponseHandler([result](platform::store::ModelResponseRef r, platform::ErrorRef e) {
    result->called = true;
    result->response = r;
    result->error = e;
    // The invalidation is queued on the main queue, after delivery.
    EXPECT_TRUE(r && r->isValid());
  });
  env.runUntilIdle();
  ASSERT_TRUE(result->response);
  EXPECT_FALSE(result->error);
  EXPECT_EQ(result->response->results()->totalItemCount(), 2u);
  EXPECT_FALSE(result->response->isValid());
  EXPECT_TRUE(logs.contains("[Caching] Invalidating cached response for Top Level"));
  EXPECT_TRUE(store.signedRequests().empty());
  // A cache hit needs neither the network nor the bag, so the count of bag loads stays at zero.
  EXPECT_EQ(store.bagLoads(), 0u);
}

TEST_F(StoreRequestTest, DemoModeNeverInvalidatesAndNeverLoadsAMissingPage) {
  system.setDemoModeEnabled(true);
  auto request = radioRequest(VKStoreModelRadioRequestTypeTopLevel);
  request->setUseCacheIfAvailable(true);
  auto result = perform(request);
  // A missing page in demo mode still calls the handler, with neither response nor error, so
  // callers must cope with both being empty.
  EXPECT_TRUE(result.called);
  EXPECT_FALSE(result.response);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(store.signedRequests().empty());

  cache->storeResponse_forRequest(page(kTopLevelPage), request.get());
  cache->waitForPendingWork();
  result = perform(request);
  ASSERT_TRUE(result.response);
  EXPECT_TRUE(result.response->isValid());
}

TEST_F(StoreRequestTest, CopyCarriesEveryFieldAndSharesTheGenre) {
  auto request = radioRequest(VKStoreModelRadioRequestTypeGenre, "Genre Pop");
  auto g = genre("Pop", kGenreURL);
  request->setGenre(g);
  request->setUseCacheIfAvailable(true);
  request->setSaveResponseToCache(true);
  auto copy = request->copy();
  EXPECT_EQ(copy->type(), 3u);
  // Pointers are compared here: the copy refers to the same genre object, not to an equal one.
  EXPECT_EQ(copy->genre().get(), g.get());
  EXPECT_EQ(copy->label(), "Genre Pop");
  EXPECT_TRUE(copy->useCacheIfAvailable());
  EXPECT_TRUE(copy->saveResponseToCache());
}

TEST_F(StoreRequestTest, LoadErrorsReachTheHandlerUnchanged) {
  auto failure = platform::Error::make("com.test.network", 42);
  store.setFailure(kMainURL, failure);
  auto request = radioRequest(VKStoreModelRadioRequestTypeStationsMain);
  request->setSaveResponseToCache(true);
  auto result = perform(request);
  // The handler must get the very failure set on the store, so wrapping it in another domain on
  // the way would break this. Nothing is cached for the failed load.
  EXPECT_EQ(result.error, failure);
  EXPECT_FALSE(cache->cachedResponseForRequest(request.get()));
}
