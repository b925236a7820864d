/*
 * Runs a reference counter that holds objects, calls an allocate block when it stops being empty
 * and a free block when it becomes empty again. The parameterized tests run once with a dispatch
 * queue and once with none, and must see the same callback order both times. Callbacks append
 * lines to the fixture's events_, which a test compares after settle(). The last two tests use
 * their own queue to tell asynchronous from synchronous work.
 */
#include "daemon/foundation/VKSimpleReferenceCounter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace {

// The log line is expected to carry what className returns, and name tells the members apart in
// the recorded events.
struct Client {
  explicit Client(std::string n) : name(std::move(n)) {}
  std::string className() const { return "Client"; }
  std::string name;
};

// Every callback writes one line, so the order of callbacks is the test's subject.
class VKSimpleReferenceCounterTest : public ::testing::TestWithParam<bool> {
 protected:
  // The async flag is true in both variants; with a null queue the work is still done inline. The
  // blocks capture the fixture itself, so a test settles before it ends.
  std::shared_ptr<VKSimpleReferenceCounter> makeCounter() {
    platform::DispatchQueueRef queue = GetParam() ? queue_ : nullptr;
    auto counter = VKSimpleReferenceCounter::initWithAllocateBlock_freeBlock_queue_async(
        [this] { events_.push_back("allocate"); }, [this] { events_.push_back("free"); }, queue,
        true);
    counter->setDidAddBlock([this](const VKSimpleReferenceCounter::Object& o) {
      events_.push_back("didAdd " + std::static_pointer_cast<Client>(o)->name);
    });
    counter->setDidRemoveBlock([this](const VKSimpleReferenceCounter::Object& o) {
      events_.push_back("didRemove " + std::static_pointer_cast<Client>(o)->name);
    });
    return counter;
  }
  VKSimpleReferenceCounter::ResultBlock record(const std::string& what) {
    // The text is captured by value, since the block may run after the caller's temporary string
    // is gone.
    return [this, what](bool result) {
      events_.push_back(what + (result ? " YES" : " NO"));
    };
  }
  void settle() { env_.runUntilIdle(); }

  // Declared first and so destroyed last, after the queue and the events_ that the blocks write
  // to.
  platform::testing::TaskEnvironment env_;
  platform::testing::LogCapture log_;
  platform::DispatchQueueRef queue_ = platform::DispatchQueue::create("refcount.test");
  std::vector<std::string> events_;
  std::shared_ptr<Client> a_ = std::make_shared<Client>("A");
  std::shared_ptr<Client> b_ = std::make_shared<Client>("B");
  std::shared_ptr<Client> c_ = std::make_shared<Client>("C");
};

TEST_P(VKSimpleReferenceCounterTest, AddingTwiceAllocatesOnce) {
  auto counter = makeCounter();
  counter->addObject_withAllocationBlock(a_, record("add A"));
  counter->addObject_withAllocationBlock(a_, record("add A again"));
  settle();
  // The second add reports NO and triggers neither didAdd nor allocate, since A is already a
  // member.
  EXPECT_EQ(events_, (std::vector<std::string>{"didAdd A", "allocate", "add A YES",
                                               "add A again NO"}));
  EXPECT_TRUE(counter->containsObject(a_));
  EXPECT_FALSE(counter->containsObject(b_));
  EXPECT_TRUE(log_.contains("Adding object Client["));
}

TEST_P(VKSimpleReferenceCounterTest, FreeRunsAfterTheLastRemovalsCompletion) {
  auto counter = makeCounter();
  counter->addObject(a_);
  counter->addObject(b_);
  counter->removeObject_withCleanupBlock(a_, record("remove A"));
  counter->removeObject_withCleanupBlock(b_, record("remove B"));
  settle();
  // Removing A leaves B, so its completion says NO and nothing is freed. Removing B empties the
  // counter: completion with YES, then free, and didRemove last, so that callback runs after the
  // free block has already run.
  EXPECT_EQ(events_, (std::vector<std::string>{"didAdd A", "allocate", "didAdd B", "remove A NO",
                                               "didRemove A", "remove B YES", "free",
                                               "didRemove B"}));
  EXPECT_FALSE(counter->containsObject(a_));
}

TEST_P(VKSimpleReferenceCounterTest, RemovingANonMemberOrNothingOnlyCompletes) {
  auto counter = makeCounter();
  counter->addObject(a_);
  settle();
  events_.clear();
  counter->removeObject_withCleanupBlock(b_, record("remove B"));
  counter->removeObject_withCleanupBlock(std::shared_ptr<Client>(), record("remove nil"));
  counter->addObject_withAllocationBlock(std::shared_ptr<Client>(), record("add nil"));
  settle();
  // B is not a member, so A stays and no free follows. A null object is handled like a non-member,
  // and its completion still runs.
  EXPECT_EQ(events_, (std::vector<std::string>{"remove B NO", "remove nil NO", "add nil NO"}));
}

TEST_P(VKSimpleReferenceCounterTest, ClearingCallsDidRemoveForEachThenCompletionThenFree) {
  auto counter = makeCounter();
  counter->clearWithCleanupBlock(record("clear empty"));
  counter->addObject(a_);
  counter->addObject(b_);
  counter->addObject(c_);
  settle();
  events_.clear();
  counter->removeAllObjectsWithCleanupBlock(record("clear"));
  settle();
  // Clearing orders things differently from a single removal: didRemove comes before the
  // completion here, and one YES covers all three members.
  EXPECT_EQ(events_, (std::vector<std::string>{"didRemove A", "didRemove B", "didRemove C",
                                               "clear YES", "free"}));
  events_.clear();
  counter->addObject_withAllocationBlock(a_, record("add A"));
  settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"didAdd A", "allocate", "add A YES"}))
      << "a cleared counter allocates again";
}

TEST_P(VKSimpleReferenceCounterTest, MembersStayAliveAndEnumerateInOrder) {
  auto counter = makeCounter();
  std::weak_ptr<Client> weak = a_;
  counter->addObject(a_);
  counter->addObject(b_);
  // Drops the fixture's own reference before settling, so from here A lives only through the
  // counter or its pending work.
  a_.reset();
  settle();
  EXPECT_FALSE(weak.expired());
  std::vector<std::string> seen;
  counter->enumerateObjects([&](const VKSimpleReferenceCounter::Object& o) {
    seen.push_back(std::static_pointer_cast<Client>(o)->name);
  });
  counter->enumerateObjects(nullptr);
  settle();
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B"}));
  counter->clear();
  settle();
  EXPECT_TRUE(weak.expired());
}

INSTANTIATE_TEST_SUITE_P(QueueOrInline, VKSimpleReferenceCounterTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AsyncQueue" : "Inline"; });

TEST(VKSimpleReferenceCounterQueueTest, AsyncWorkRunsOnTheQueueNotInTheCall) {
  platform::testing::TaskEnvironment env;
  auto queue = platform::DispatchQueue::create("refcount.async");
  const auto caller = std::this_thread::get_id();
  int allocations = 0;
  auto counter = VKSimpleReferenceCounter::initWithAllocateBlock_freeBlock_queue_async(
      [&] {
        EXPECT_TRUE(queue->isCurrent());
        EXPECT_NE(std::this_thread::get_id(), caller);
        ++allocations;
      },
      nullptr, queue, true);
  // The object need not have a className: a plain int is accepted, as is the null free block
  // above.
  auto object = std::make_shared<int>(1);
  counter->addObject(object);
  env.runUntilIdle();
  EXPECT_EQ(allocations, 1);
  EXPECT_TRUE(counter->containsObject(object));
}

TEST(VKSimpleReferenceCounterQueueTest, SyncWorkRunsOnTheQueueBeforeTheCallReturns) {
  platform::testing::TaskEnvironment env;
  auto queue = platform::DispatchQueue::create("refcount.sync");
  bool onQueue = false;
  auto counter = VKSimpleReferenceCounter::initWithAllocateBlock_freeBlock_queue_async(
      [&] { onQueue = queue->isCurrent(); }, nullptr, queue, false);
  counter->addObject(std::make_shared<int>(1));
  // Read without settling: with async false the add must have finished on the queue before it
  // returned.
  EXPECT_TRUE(onQueue);
}

}  // namespace
