/*
 * Checks the model-request loader and the navigation controller. Fake requests answer with a fixed
 * number of items or an error, and a recording delegate supplies them and logs the order of
 * callbacks. Work is queued rather than done in the call, so the tests run the task environment
 * until idle before looking at results; what is checked before that is meant to show the state in
 * between.
 */
#include <gtest/gtest.h>

#include "platform/mediaui/content_loader.h"
#include "platform/mediaui/kit.h"
#include "platform/testing/task_environment.h"

namespace {

using namespace platform;

// One section of n items whose names carry both the count and the index, so a test can tell which
// response an item came from: item 2 of a 3-item section is "3:2".
class OneSection : public mediaplayer::SectionedCollectionDataSource {
 public:
  explicit OneSection(uint64_t n) : n_(n) {}
  uint64_t numberOfSections() const override { return 1; }
  mediaplayer::ModelObjectRef sectionAtIndex(uint64_t) const override { return nullptr; }
  uint64_t numberOfItemsInSection(uint64_t) const override { return n_; }
  mediaplayer::ModelObjectRef itemAtIndexPath(const mediaplayer::IndexPath& p) const override {
    auto s = std::make_shared<mediaplayer::RadioStation>();
    s->setName(std::to_string(n_) + ":" + std::to_string(p.item));
    return s;
  }

 private:
  uint64_t n_;
};

// A request answered on the store's queue with a response of `items` items, or an error.
class FakeRequest : public store::ModelRequest {
 public:
  FakeRequest(uint64_t items, ErrorRef error) : items_(items), error_(std::move(error)) {}
  class Operation : public store::ModelRequestOperation {
   public:
    using ModelRequestOperation::ModelRequestOperation;
    // This and the next override exist because the base class asks for them. execute() below
    // finishes the operation itself and uses neither.
    std::optional<store::LoadConfiguration> configurationForLoadingModelDataWithStoreBagDictionary_error(
        const store::URLBag&, ErrorRef*) override {
      return std::nullopt;
    }
    void produceResponseWithLoadedOutput_completion(const Value&,
                                                    std::function<void(store::ModelResponseRef, ErrorRef)>) override {}
    void execute() override {
      // The cast needs no check because FakeRequest creates this operation and passes itself as
      // the request.
      auto r = std::static_pointer_cast<const FakeRequest>(request());
      if (r->error_) {
        finishWithResponse_error(nullptr, r->error_);
        // Returning here keeps the operation from finishing a second time with a response.
        return;
      }
      auto response = std::make_shared<store::ModelResponse>(request());
      response->setResults(std::make_shared<mediaplayer::LazySectionedCollection>(std::make_shared<OneSection>(r->items_)));
      // Stored before finishing, so the test can reach the response as soon as results are
      // delivered.
      r->last = response;
      finishWithResponse_error(response, nullptr);
    }
  };
  std::shared_ptr<store::ModelRequestOperation> newOperationWithResponseHandler(store::ResponseHandler h) const override {
    // shared_from_this() means that a FakeRequest must be made with make_shared, as the tests do.
    return std::make_shared<Operation>(shared_from_this(), std::move(h));
  }
  uint64_t items_;
  ErrorRef error_;
  // A strong pointer here would form a cycle that frees neither object. It is mutable because the
  // operation sees the request as const, and each execution replaces it with the newest response.
  mutable std::weak_ptr<store::ModelResponse> last;  // the response holds the request
};

class Delegate : public mediaui::ContentLoaderDelegate {
 public:
  std::optional<std::vector<store::ModelRequestRef>> modelRequestsForContentLoader(mediaui::ContentLoader*) override {
    ++asked;
    events.push_back("requests");
    return requests;
  }
  void contentLoaderWillBeginLoadingContent(mediaui::ContentLoader&) override { events.push_back("begin"); }
  void contentLoaderDidFinishLoadingContent(mediaui::ContentLoader&) override { events.push_back("finish"); }
  // Left as nullopt unless a test sets it, which stands for a delegate with nothing to load.
  std::optional<std::vector<store::ModelRequestRef>> requests;
  std::vector<std::string> events;
  int asked = 0;
};

// Loads three requests, the middle one failing. The failure adds an error but no section, so there
// are 2 sections with 2 + 3 = 5 items, and the other responses are still shown.
TEST(ModelRequestContentLoader, ShowsEveryResponseInOrderAndReloadsWhenOneIsInvalidated) {
  platform::testing::TaskEnvironment env;
  auto delegate = std::make_shared<Delegate>();
  auto first = std::make_shared<FakeRequest>(2, nullptr);
  auto failing = std::make_shared<FakeRequest>(0, Error::make("com.test", 9));
  auto second = std::make_shared<FakeRequest>(3, nullptr);
  delegate->requests = std::vector<store::ModelRequestRef>{first, failing, second};
  auto loader = std::make_shared<mediaui::ModelRequestContentLoader>();
  loader->setDelegate(delegate);
  loader->reloadContentIfNeeded();
  // Checked before the queues run: the load has started but cannot have finished.
  EXPECT_TRUE(loader->isLoadingContent());
  env.runUntilIdle();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"requests", "begin", "finish"}));
  EXPECT_TRUE(loader->hasFinishedLoadingContent());
  ASSERT_EQ(loader->numberOfSections(), 2u);
  EXPECT_EQ(loader->totalItemCount(), 5u);
  // Path {1, 2} is the third item of the second section. The name "3:2" proves that this section
  // came from `second` and that the failed request left no gap.
  auto item = std::dynamic_pointer_cast<mediaplayer::RadioStation>(loader->itemAtIndexPath({1, 2}));
  EXPECT_EQ(item->name(), "3:2");
  ASSERT_TRUE(loader->errors());
  EXPECT_EQ(loader->errors()->size(), 1u);

  loader->setNeedsReloadContent();
  loader->setNeedsReloadContent();
  env.runUntilIdle();
  // The first load counts as 1 and the two marks together add one more.
  EXPECT_EQ(loader->loadCount(), 2);  // two marks, one load

  // lock() succeeds only while something still holds the response; here the loader is showing it.
  // The pointer refers to the response of the second load, and invalidating it must cause a third
  // without a call to the loader.
  second->last.lock()->invalidate();
  env.runUntilIdle();
  EXPECT_EQ(loader->loadCount(), 3);
}

// Without requests the loader must still reach the finished state, with no error list at all
// rather than an empty one; otherwise a screen would wait forever.
TEST(ModelRequestContentLoader, NothingToLoadFinishesEmpty) {
  platform::testing::TaskEnvironment env;
  auto delegate = std::make_shared<Delegate>();
  auto loader = std::make_shared<mediaui::ModelRequestContentLoader>();
  loader->setDelegate(delegate);
  loader->reloadContentIfNeeded();
  env.runUntilIdle();
  EXPECT_TRUE(loader->hasFinishedLoadingContent());
  EXPECT_FALSE(loader->errors());
  EXPECT_EQ(loader->totalItemCount(), 0u);
}

TEST(NavigationController, PushPopAndAppearance) {
  platform::testing::TaskEnvironment env;
  class Screen : public mediaui::ViewController {
   public:
    // Records one entry per appearance, so the vectors compared below check both the flag and how
    // often the screen appeared.
    void viewDidAppear(bool) override { moving.push_back(isMovingToParentViewController()); }
    std::vector<bool> moving;
  };
  auto root = std::make_shared<Screen>();
  auto nav = mediaui::NavigationController::createWithRoot(root);
  auto child = std::make_shared<Screen>();
  bool pushed = false;
  nav->pushViewController_animated(child, true, [&] { pushed = true; });
  EXPECT_FALSE(pushed);  // completions are never run inside the call
  env.runUntilIdle();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(child->navigationController(), nav);
  EXPECT_EQ(child->moving, std::vector<bool>{true});
  nav->popToRootViewControllerAnimated(false);
  EXPECT_EQ(nav->topViewController(), root);
  // Coming back through a pop is an appearance but not a move to a parent, hence one false. It is
  // checked without running the queues, so the pop has to report it within the call.
  EXPECT_EQ(root->moving, std::vector<bool>{false});
  auto embedded = std::make_shared<Screen>();
  root->addChildViewController(embedded);
  // The embedded screen was never pushed; it finds the navigation controller through its parent.
  EXPECT_EQ(embedded->navigationController(), nav);
}

}  // namespace
