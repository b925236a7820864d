/*
 * Checks that a pipe manager adds its peer to the phone's local pairings once and hands that one
 * outcome, good or bad, to later handles. Each test asks the manager for handles on the factory
 * queue; the simulated phone records the add, and a RecordingOwner per request records what
 * availability it was told. The manager is built on the factory's queue, so the factory has to be
 * set up first, and the tests compare the owners' records with the phone's.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/VKConcurrentPipeManager.h"
#include "daemon/bluetooth/tests/test_support.h"
#include "platform/mxr/sim/phone.h"

namespace {

const platform::UUID kPeer = *platform::UUID::fromString("ABCDABCD-2222-3333-4444-555555555555");
const platform::UUID kOther = *platform::UUID::fromString("DCBADCBA-2222-3333-4444-555555555555");
const platform::Data kKey{1, 2, 3, 4};

class ConcurrentPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    theFactory(env);
    manager = std::make_shared<VKConcurrentPipeManager>(EPFactory::queue());
  }
  void TearDown() override {
    // Handles and manager are used on the factory queue, so they are released there too, with the
    // handles going before the manager that made them.
    onFactoryQueue(env, [&] {
      handles.clear();
      manager.reset();
    });
  }
  std::shared_ptr<RecordingOwner> take(const platform::UUID& uuid = kPeer) {
    auto owner = std::make_shared<RecordingOwner>();
    onFactoryQueue(env, [&] {
      auto handle = manager->newMXRPairingToUUID_oobKey_withDelegate(uuid, kKey, owner);
      // A refused request gives back a null handle, which is not stored. The size of `handles`
      // therefore counts the accepted requests, and AnotherPeerIsRefused relies on this.
      if (handle) handles.push_back(handle);
    });
    return owner;
  }
  size_t adds() const {
    size_t n = 0;
    for (const auto& call : phone->localPairingCalls()) n += call.operation == "add" ? 1 : 0;
    return n;
  }

  platform::testing::TaskEnvironment env;
  std::shared_ptr<platform::mxr::sim::Phone> phone = platform::mxr::sim::Phone::create();
  std::shared_ptr<VKConcurrentPipeManager> manager;
  std::vector<std::shared_ptr<VKConcurrentPipe>> handles;
};

TEST_F(ConcurrentPipeTest, AddsThePeerOnceAndLaterHandlesSeeTheOutcome) {
  auto first = take();
  ASSERT_EQ(first->calls.size(), 1u);
  EXPECT_EQ(first->calls[0].availability, EPResourceAvailabilityResourceIsAvailable);
  EXPECT_EQ(phone->locallyPairedDevices(), std::set<platform::UUID>{kPeer});
  ASSERT_EQ(phone->localPairingCalls().size(), 1u);
  EXPECT_EQ(phone->localPairingCalls()[0].device, kPeer);
  EXPECT_EQ(handles[0]->uuid(), kPeer);
  EXPECT_TRUE(manager->mxrIsPaired());

  auto second = take();
  ASSERT_EQ(second->calls.size(), 1u);
  EXPECT_EQ(second->calls[0].availability, EPResourceAvailabilityResourceIsAvailable);
  // Every handle gone and a new one: the outcome stays, no second add.
  onFactoryQueue(env, [&] { handles.clear(); });
  auto third = take();
  ASSERT_EQ(third->calls.size(), 1u);
  EXPECT_EQ(third->calls[0].availability, EPResourceAvailabilityResourceIsAvailable);
  EXPECT_EQ(adds(), 1u);
}

TEST_F(ConcurrentPipeTest, AnotherPeerIsRefused) {
  take();
  take(kOther);
  EXPECT_EQ(handles.size(), 1u);
  EXPECT_EQ(manager->uuid(), kPeer);
  EXPECT_EQ(adds(), 1u);
}

TEST_F(ConcurrentPipeTest, AFailedAddStaysFailedForLaterHandles) {
  auto failure = platform::Error::withDescription("platform.mxr", 40, "no");
  // The failure has to be armed before the first take(), because the add has already run and
  // reported by the time take() returns.
  phone->failNextLocalPairing("add", failure);
  auto first = take();
  ASSERT_EQ(first->calls.size(), 1u);
  EXPECT_EQ(first->calls[0].availability, EPResourceAvailabilityResourceWillNotBecomeAvailable);
  EXPECT_TRUE(EPErrorsEqual(first->calls[0].error, failure));
  auto later = take();
  ASSERT_EQ(later->calls.size(), 1u);
  EXPECT_EQ(later->calls[0].availability, EPResourceAvailabilityResourceWillNotBecomeAvailable);
  EXPECT_TRUE(EPErrorsEqual(later->calls[0].error, failure));
  EXPECT_EQ(adds(), 1u);
  EXPECT_TRUE(phone->locallyPairedDevices().empty());
}

TEST_F(ConcurrentPipeTest, AHandleThatComesBackWhileTheAddRunsMakesNoSecondAdd) {
  auto owner = std::make_shared<RecordingOwner>();
  onFactoryQueue(env, [&] {
    auto handle = manager->newMXRPairingToUUID_oobKey_withDelegate(kPeer, kKey, owner);
    // The first handle is dropped and a second requested within one queue block, before the
    // outcome of the add is looked at. The first handle is never stored, so handles[0] below is
    // the second one.
    handle->invalidate();
    handles.push_back(manager->newMXRPairingToUUID_oobKey_withDelegate(kPeer, kKey, owner));
  });
  EXPECT_EQ(adds(), 1u);
  EXPECT_EQ(handles[0]->availability(), EPResourceAvailabilityResourceIsAvailable);
}

}  // namespace
