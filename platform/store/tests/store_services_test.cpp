// The one store stand-in: the default host, the simulation, and where answers come.
#include "platform/store/store.h"

#include <gtest/gtest.h>

#include "platform/store/sim/simulated_store.h"
#include "platform/testing/task_environment.h"

namespace platform::store {
namespace {

SignedRequest requestFor(std::string url) {
  SignedRequest request;
  request.url = std::move(url);
  return request;
}

// Answers reach queue only while env runs, so a test can look at its variables before and after
// runUntilIdle(). env is declared first and therefore outlives queue.
class StoreServicesTest : public ::testing::Test {
 protected:
  testing::TaskEnvironment env;
  DispatchQueueRef queue = DispatchQueue::create("com.orvix.test.store-client");
};

TEST_F(StoreServicesTest, AHostWithoutAStoreHasNothingToGive) {
  auto host = StoreServices::shared();
  EXPECT_EQ(host->activeAccountDSID(), std::nullopt);
  EXPECT_FALSE(host->isMusicSubscriber());
  EXPECT_FALSE(host->isCloudLibraryEnabled());
  EXPECT_EQ(host->urlBagForType(0), nullptr);
  bool onQueue = false;
  // bag here and body below start out non-null, so the later checks for nullptr and nullopt pass
  // only if the callbacks ran and overwrote them.
  URLBagRef bag = std::make_shared<const URLBag>(Value::Dictionary{});
  ErrorRef bagError;
  host->loadBag(0, queue, [&](URLBagRef b, ErrorRef e) {
    onQueue = queue->isCurrent();
    bag = b;
    bagError = e;
  });
  ErrorRef addError;
  host->addStoreItemToLibrary(5, queue, [&](ErrorRef e) { addError = e; });
  std::optional<Data> body = Data{};
  host->performSignedRequest(requestFor("https://store.example/a"), queue, [&](auto b, auto) { body = b; });
  env.runUntilIdle();
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(bag, nullptr);
  ASSERT_TRUE(bagError);
  EXPECT_TRUE(bagError->is(kBagErrorDomain, kErrorBagUnavailable));
  ASSERT_TRUE(addError);
  EXPECT_TRUE(addError->is(kLoadErrorDomain, kLoadErrorNotConnected));
  EXPECT_EQ(body, std::nullopt);
}

TEST_F(StoreServicesTest, TheSimulationAnswersLaterOnTheCallersQueueAndPutsTheHostBack) {
  // Kept for the last line of the test, which expects this same object back once the simulation is
  // gone.
  auto host = StoreServices::shared();
  {
    // Takes the host's place until the scope ends, so shared() has to be called after this line to
    // reach the simulation.
    sim::SimulatedStore store;
    store.setActiveAccountProperties(AccountProperties{42});
    store.setPlaylistItemIDs(5, {{1, 0}});
    store.setBag(Value(Value::Dictionary{{Value("k"), Value("v")}}));
    store.setSignedResponse("https://store.example/a", Value(Value::Dictionary{{Value("a"), Value(1)}}));
    auto services = StoreServices::shared();
    ASSERT_NE(services, host);

    std::vector<std::string> seen;
    services->getPropertiesForActiveAccount(queue, [&](auto p, auto) {
      EXPECT_TRUE(queue->isCurrent());
      seen.push_back("dsid " + std::to_string(p ? p->dsid : 0));
    });
    services->loadBag(0, queue, [&](URLBagRef bag, ErrorRef) {
      EXPECT_TRUE(queue->isCurrent());
      seen.push_back("bag " + (bag && bag->valueForKey("k") ? *bag->valueForKey("k")->asString() : "none"));
    });
    services->performSignedRequest(requestFor("https://store.example/a"), queue, [&](std::optional<Data> body, ErrorRef) {
      EXPECT_TRUE(queue->isCurrent());
      seen.push_back("body " + (body ? std::string(body->begin(), body->end()) : "none"));
    });
    // Item 9 was never set up, so the answer must be an empty list together with an error.
    services->lookupItem(9, queue, [&](auto items, auto error) {
      EXPECT_TRUE(queue->isCurrent());
      seen.push_back(std::string("lookup ") + (items.empty() && error ? "failed" : "found"));
    });
    // No completion is passed; the effect is checked below through playlistItemIDs() and the
    // recorded call.
    services->setPlaylistTrackList(5, {{1, 0}, {9, 1}}, queue, nullptr);
    // The answers are known already, yet none may be delivered from inside the calls.
    EXPECT_TRUE(seen.empty());
    env.runUntilIdle();
    // One queue serves the four requests, so the answers come in the order of the calls.
    EXPECT_EQ(seen, (std::vector<std::string>{"dsid 42", "bag v", "body {\"a\":1}", "lookup failed"}));
    EXPECT_EQ(services->playlistItemIDs(5), (std::vector<CloudItemID>{{1, 0}, {9, 1}}));
    // The record writes the pairs {1, 0} and {9, 1} as 1:0 and 9:1.
    EXPECT_EQ(store.calls().back(), "setPlaylistTrackList 5 [1:0,9:1]");
    EXPECT_EQ(store.signedRequests().at(0).url, "https://store.example/a");
  }
  EXPECT_EQ(StoreServices::shared(), host);
}

TEST_F(StoreServicesTest, AHeldBagLoadIsAnsweredWhenReleasedWithTheBagThen) {
  sim::SimulatedStore store;
  store.setBagLoadHangs(true);
  URLBagRef bag;
  int answers = 0;
  StoreServices::shared()->loadBag(0, queue, [&](URLBagRef b, ErrorRef) {
    bag = b;
    ++answers;
  });
  env.runUntilIdle();
  // The queue is idle and still nothing has come: the load is held, not merely waiting for its
  // turn.
  EXPECT_EQ(answers, 0);
  // Set after the request but before the release, so reading "late" below proves that the bag is
  // taken at release time.
  store.setBag(Value(Value::Dictionary{{Value("k"), Value("late")}}));
  store.setBagLoadHangs(false);
  env.runUntilIdle();
  // Counted and not just flagged, because a released load must be answered exactly once.
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(bag);
  EXPECT_EQ(*bag->valueForKey("k"), Value("late"));
}

}  // namespace
}  // namespace platform::store
