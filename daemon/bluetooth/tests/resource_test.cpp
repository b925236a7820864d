/*
 * Checks the counting of handles that decides when a manager creates and destroys its underlying
 * resource, and how handles tell their owners of availability. The first live handle creates the
 * resource and the last one to go destroys it. Availability calls are queued, so they arrive after
 * the code that caused them and show the state of that later moment. Handles refer to owners
 * weakly, while a live handle keeps its manager alive. A handle may be let go on any queue, but
 * the manager does its own work on its queue.
 */
#include "daemon/bluetooth/EPResource.h"

#include <gtest/gtest.h>

#include "daemon/bluetooth/tests/test_support.h"
#include "platform/testing/task_environment.h"

namespace {

// A manager whose underlying object is a counter of creations and destructions.
class CountingManager : public EPResourceManager {
 public:
  using EPResourceManager::EPResourceManager;
  int created = 0;
  int destroyed = 0;
  bool touchedOffItsQueue = false;
  std::string className() const override { return "CountingManager"; }

 protected:
  void createResource() override {
    // The base step runs first, here and in destroyResource, so a counter goes up once the base
    // has finished.
    EPResourceManager::createResource();
    ++created;
  }
  void destroyResource() override {
    EPResourceManager::destroyResource();
    ++destroyed;
    // The flag is never cleared, so one stray call anywhere in a test stays visible at its end.
    if (!queue()->isCurrent()) touchedOffItsQueue = true;
  }
  void resourceWasRemoved() override {
    if (!queue()->isCurrent()) touchedOffItsQueue = true;
  }
};

// An owner that gives up its handle when it goes, as owners do: invalidating it first, or
// only letting it go.
class LeavingOwner : public RecordingOwner {
 public:
  explicit LeavingOwner(bool invalidates) : _invalidates(invalidates) {}
  ~LeavingOwner() override {
    // This runs on whichever queue drops the last reference to the owner, so invalidate has to
    // work away from the manager's queue.
    if (_invalidates && handle) handle->invalidate();
  }
  // The handle points back to its owner weakly, so holding it here makes no cycle; with one, the
  // destructor above would not run.
  EPResourceRef handle;

 private:
  bool _invalidates;
};

struct LeavingCase {
  const char* name;
  bool invalidates;
};
constexpr LeavingCase kLeavingCases[] = {{"invalidates its handle", true}, {"lets its handle go", false}};

class ResourceTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the queue, manager and owner below go while the
  // environment still stands.
  platform::testing::TaskEnvironment env;
  platform::DispatchQueueRef queue = platform::DispatchQueue::create("test.resources");
  std::shared_ptr<CountingManager> manager = std::make_shared<CountingManager>(queue);
  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
  platform::ErrorRef error = platform::Error::withDescription("test", 2, "off");

  // Managers and handles live on their queue; the test touches them only there.
  void onQueue(std::function<void()> block) {
    queue->async(std::move(block));
    env.runUntilIdle();
  }
};

TEST_F(ResourceTest, HandleOfAvailableManagerIsToldOnceAfterCreationReturns) {
  EPResourceRef first, handle;
  // 99 rather than 0, so the check below cannot pass if the block did not run.
  size_t callsWhenReturned = 99;
  onQueue([&] {
    // This handle brings the manager to available first; the owner's handle then joins a manager
    // whose state no longer changes and must still be told of it.
    first = manager->newResourceWithDelegate(nullptr);
    manager->setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
    handle = manager->newResourceWithDelegate(owner);
    callsWhenReturned = owner->calls.size();
    EXPECT_EQ(handle->availability(), EPResourceAvailabilityResourceIsAvailable);
  });
  // The call is queued, not made inside newResourceWithDelegate, so an owner can store the
  // returned handle before it is called.
  EXPECT_EQ(callsWhenReturned, 0u);
  ASSERT_EQ(owner->calls.size(), 1u);
  EXPECT_EQ(owner->calls[0].availability, EPResourceAvailabilityResourceIsAvailable);
  onQueue([&] { first = handle = nullptr; });
}

TEST_F(ResourceTest, NoCallsWhileNothingChanges) {
  EPResourceRef handle;
  onQueue([&] { handle = manager->newResourceWithDelegate(owner); });
  EXPECT_TRUE(owner->calls.empty());  // still becoming available, no error

  onQueue([&] { manager->setAvailability_withError(EPResourceAvailabilityResourceWillNotBecomeAvailable, error); });
  ASSERT_EQ(owner->calls.size(), 1u);
  // An equal error (another object) is no change.
  onQueue([&] {
    // A new error with the same domain, code and text counts as equal, so nothing is queued for
    // the owner.
    manager->setAvailability_withError(EPResourceAvailabilityResourceWillNotBecomeAvailable,
                                       platform::Error::withDescription("test", 2, "off"));
  });
  EXPECT_EQ(owner->calls.size(), 1u);
  EXPECT_EQ(manager->error(), error);
  onQueue([&] { handle = nullptr; });
}

TEST_F(ResourceTest, TwoQuickChangesGiveTwoCallsShowingTheLaterState) {
  EPResourceRef handle;
  onQueue([&] {
    handle = manager->newResourceWithDelegate(owner);
    manager->setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
    // Each change queues one call, and a call reads the state when it runs. Both run after this
    // block, so both show the second state and the owner does not see the moment of being
    // available.
    manager->setAvailability_withError(EPResourceAvailabilityResourceWillNotBecomeAvailable, error);
  });
  ASSERT_EQ(owner->calls.size(), 2u);
  for (const auto& call : owner->calls) {
    EXPECT_EQ(call.availability, EPResourceAvailabilityResourceWillNotBecomeAvailable);
    EXPECT_EQ(call.error, error);
  }
  onQueue([&] { handle = nullptr; });
}

TEST_F(ResourceTest, InvalidatingBeforeThePendingCallSuppressesIt) {
  EPResourceRef keep, handle;
  onQueue([&] {
    // A second handle keeps the resource up, so the missing call is due to the invalidated handle
    // and not to the manager being torn down. It is also the 1 left in the counter.
    keep = manager->newResourceWithDelegate(nullptr);
    handle = manager->newResourceWithDelegate(owner);
    manager->setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
    handle->invalidate();
  });
  EXPECT_TRUE(owner->calls.empty());
  EXPECT_EQ(manager->referenceCounter(), 1);
  onQueue([&] { keep = handle = nullptr; });
}

TEST_F(ResourceTest, LastHandleInvalidatedDestroysAtOnceReleasedDestroysLaterOnTheQueue) {
  onQueue([&] {
    auto handle = manager->newResourceWithDelegate(owner);
    EXPECT_EQ(manager->created, 1);
    EXPECT_TRUE(manager->needsResource());
    handle->invalidate();
    EXPECT_EQ(manager->destroyed, 1);  // before invalidate returned
    EXPECT_FALSE(manager->needsResource());

    // The assignment drops the old handle, which was already invalidated and must not be counted
    // off a second time; destroyed stays at 1.
    handle = manager->newResourceWithDelegate(owner);
    EXPECT_EQ(manager->created, 2);
    handle.reset();
    EXPECT_EQ(manager->destroyed, 1);  // not yet: the removal is queued
  });
  EXPECT_EQ(manager->destroyed, 2);
  EXPECT_EQ(manager->referenceCounter(), 0);
}

TEST_F(ResourceTest, ManagerKeepsItselfAliveOnlyWhileItHasLiveHandles) {
  std::weak_ptr<CountingManager> weak = manager;
  EPResourceRef handle;
  onQueue([&] { handle = manager->newResourceWithDelegate(owner); });
  manager.reset();
  EXPECT_FALSE(weak.expired());
  bool aliveRightAfterRelease = false;
  onQueue([&] {
    handle.reset();
    // The removal waiting on the queue still holds the manager at this point. It goes when that
    // block has run.
    aliveRightAfterRelease = !weak.expired();
  });
  EXPECT_TRUE(aliveRightAfterRelease);
  EXPECT_TRUE(weak.expired());
}

// The owner is released in a block of another queue, the way a daemon object that holds a
// handle of a factory manager goes: the manager hears of it only on its own queue.
TEST_F(ResourceTest, AnOwnerLetGoOnAnotherQueueReleasesItsHandleOnTheManagersQueue) {
  auto elsewhere = platform::DispatchQueue::create("test.elsewhere");
  for (const auto& c : kLeavingCases) {
    SCOPED_TRACE(c.name);
    // A manager of its own for each case, so that its counts and flag start afresh.
    auto counting = std::make_shared<CountingManager>(queue);
    auto leaving = std::make_shared<LeavingOwner>(c.invalidates);
    onQueue([&] { leaving->handle = counting->newResourceWithDelegate(leaving); });
    // The owner's destructor runs on this other queue. The block refers to a local variable, so
    // the queue has to be drained before the loop body ends.
    elsewhere->async([&] { leaving.reset(); });
    env.runUntilIdle();
    EXPECT_FALSE(counting->touchedOffItsQueue);
    EXPECT_EQ(counting->destroyed, 1);
    EXPECT_EQ(counting->referenceCounter(), 0);
    EXPECT_FALSE(counting->needsResource());
  }
}

// A queue that runs no more (here suspended for good; in the daemon, one left behind as the
// process ends) must not keep what a handle let go elsewhere leaves behind.
TEST_F(ResourceTest, AHandleLetGoElsewhereKeepsNothingOnAQueueThatRunsNoMore) {
  for (const auto& c : kLeavingCases) {
    SCOPED_TRACE(c.name);
    auto stopped = platform::DispatchQueue::create("test.stopped");
    auto counting = std::make_shared<CountingManager>(stopped);
    auto leaving = std::make_shared<LeavingOwner>(c.invalidates);
    // The handle must exist before the queue is suspended, since no block runs on it afterwards.
    stopped->async([&] { leaving->handle = counting->newResourceWithDelegate(leaving); });
    env.runUntilIdle();
    ASSERT_TRUE(leaving->handle);
    stopped->suspend();
    std::weak_ptr<CountingManager> weakManager = counting;
    std::weak_ptr<platform::DispatchQueue> weakQueue = stopped;
    // The live handle is now what keeps the manager.
    counting.reset();

    // Let go from the test's thread. A removal block left waiting here and holding the manager
    // would close a ring from queue to block to manager to queue, and none of them would be freed.
    leaving.reset();
    stopped.reset();
    env.runUntilIdle();
    EXPECT_TRUE(weakManager.expired());
    EXPECT_TRUE(weakQueue.expired());
  }
}

TEST_F(ResourceTest, HandleNeverKeepsItsOwnerAlive) {
  EPResourceRef handle;
  onQueue([&] { handle = manager->newResourceWithDelegate(owner); });
  std::weak_ptr<RecordingOwner> weakOwner = owner;
  owner.reset();
  EXPECT_TRUE(weakOwner.expired());
  // The call finds no owner and is dropped.
  onQueue([&] { manager->setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr); });
  EXPECT_EQ(handle->availability(), EPResourceAvailabilityResourceIsAvailable);
  onQueue([&] { handle = nullptr; });
}

TEST_F(ResourceTest, NullManagerIsAvailableWheneverItHasAHandle) {
  auto nullManager = std::make_shared<EPNullResourceManager>(queue);
  EPResourceRef handle, second;
  onQueue([&] { handle = nullManager->newResourceWithDelegate(owner); });
  ASSERT_EQ(owner->calls.size(), 1u);
  EXPECT_EQ(owner->calls[0].availability, EPResourceAvailabilityResourceIsAvailable);
  onQueue([&] { handle->invalidate(); });
  // Without a handle the state falls back, which is why the next owner gets a call of its own when
  // it becomes available again.
  EXPECT_EQ(nullManager->availability(), EPResourceAvailabilityResourceIsBecomingAvailable);

  auto again = std::make_shared<RecordingOwner>();
  onQueue([&] { second = nullManager->newResourceWithDelegate(again); });
  ASSERT_EQ(again->calls.size(), 1u);
  EXPECT_EQ(again->calls[0].availability, EPResourceAvailabilityResourceIsAvailable);
  EXPECT_EQ(second->className(), "EPNullResource");
  onQueue([&] { handle = second = nullptr; });
}

TEST_F(ResourceTest, InvalidatingTheManagerInvalidatesEveryHandle) {
  auto otherOwner = std::make_shared<RecordingOwner>();
  EPResourceRef a, b;
  onQueue([&] {
    a = manager->newResourceWithDelegate(owner);
    b = manager->newResourceWithDelegate(otherOwner);
    manager->setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr);
    // The calls for both owners are already queued here; invalidating in the same block cancels
    // them.
    manager->invalidate();
  });
  EXPECT_TRUE(manager->invalidated());
  EXPECT_TRUE(a->invalidated());
  EXPECT_TRUE(b->invalidated());
  EXPECT_TRUE(owner->calls.empty());
  EXPECT_TRUE(otherOwner->calls.empty());
  // The resource goes once, with the last of the two handles, not once for each.
  EXPECT_EQ(manager->destroyed, 1);
  onQueue([&] { a = b = nullptr; });
}

TEST_F(ResourceTest, DuplicateTrackingKeepsOneEntryAndNamesAreFixed) {
  EPResourceRef handle;
  onQueue([&] {
    handle = manager->newResourceWithDelegate(owner);
    // Creation has already entered the handle. Counting it again would leave the counter above
    // zero after its release and the resource would not be destroyed; null is ignored as well.
    manager->trackResource(handle);
    manager->trackResource(nullptr);
    EXPECT_EQ(manager->referenceCounter(), 1);
    handle = nullptr;
  });

  EXPECT_STREQ(EPResourceManager::stringForResourceAvailability(1), "EPResourceAvailabilityResourceIsAvailable");
  EXPECT_STREQ(EPResourceManager::stringForResourceAvailability(2),
               "EPResourceAvailabilityResourceWillNotBecomeAvailable");
  // An unknown value gives null, not a text, so the result needs a check before it is used as a
  // string.
  EXPECT_EQ(EPResourceManager::stringForResourceAvailability(3), nullptr);
}

TEST(ResourceDeathTest, AManagerCalledOffItsQueueStopsTheProcess) {
  platform::testing::TaskEnvironment env;
  auto manager = std::make_shared<EPNullResourceManager>(platform::DispatchQueue::create("test.owner"));
  // Called from the test's thread, on no queue: the dying child starts no threads.
  EXPECT_DEATH(manager->setAvailability_withError(EPResourceAvailabilityResourceIsAvailable, nullptr),
               "EPResourceManager::setAvailability_withError: must run on queue \"test.owner\"");
}

}  // namespace
