/*
 * Tests the election that reduces a set of status code votes to one outcome. A vote is an object:
 * holding it counts, and letting it go causes a new election, whose outcome reaches the delegate
 * only if it differs from the last. Votes are made and dropped in blocks on the election's queue,
 * while the priority table calls the counting method directly.
 */
#include "daemon/bluetooth/EPVeskRegistryStatusCodeElection.h"

#include <gtest/gtest.h>

#include "platform/testing/task_environment.h"

namespace {

class RecordingDelegate : public EPVeskRegistryStatusCodeElectionDelegate {
 public:
  void statusCodeManager_electionOutcomeChanged(const std::shared_ptr<EPVeskRegistryStatusCodeElection>&,
                                                uint32_t statusCode) override {
    outcomes.push_back(statusCode);
  }
  std::vector<uint32_t> outcomes;
};

class ElectionTest : public ::testing::Test {
 protected:
  platform::testing::TaskEnvironment env;
  platform::DispatchQueueRef queue = platform::DispatchQueue::create("test.election");
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  // Uses the queue and the delegate in its initializer, so both have to be declared above it.
  std::shared_ptr<EPVeskRegistryStatusCodeElection> election =
      std::make_shared<EPVeskRegistryStatusCodeElection>(queue, delegate);

  void onQueue(std::function<void()> block) {
    queue->async(std::move(block));
    env.runUntilIdle();
  }
};

TEST_F(ElectionTest, ElectsByPriority) {
  struct Case {
    std::vector<uint32_t> votes;
    uint32_t elected;
  };
  // Taken together the rows give the order 0, 5, 4, 1, 3, 2, strongest first. No votes at all also
  // elect 0, the same value as an Invalid vote.
  const std::vector<Case> cases = {
      {{}, 0},
      {{3}, 0},           // a lone Switching vote does not show
      {{3, 3}, 3},        // two votes are two votes
      {{3, 2}, 3},
      {{2}, 2},
      {{1, 3}, 1},
      {{5, 4, 1}, 5},
      {{4, 1}, 4},
      {{0, 5, 4}, 0},     // Invalid outranks everything
      {{7, 2}, 2},        // unknown codes take no part
  };
  for (const auto& c : cases) {
    // The row number is the distance of the element from the start of the vector, which works only
    // because the loop takes each case by reference.
    SCOPED_TRACE(::testing::Message() << "row " << (&c - std::data(cases)));
    EXPECT_EQ(election->holdElectionWithVotes(c.votes), c.elected) << ::testing::PrintToString(c.votes);
  }
}

TEST_F(ElectionTest, DelegateHearsOnlyChangesAndDroppingAVoteReelects) {
  std::shared_ptr<EPVeskRegistryStatusCodeVote> ready, again, pairing;
  onQueue([&] {
    ready = election->newStatusCodeVote(VKPairedDeviceRegistryStatusCodeReady);
    // Checked inside the block, so the delegate must have been told before newStatusCodeVote
    // returned.
    EXPECT_EQ(delegate->outcomes, std::vector<uint32_t>{2});
    again = election->newStatusCodeVote(VKPairedDeviceRegistryStatusCodeReady);
    EXPECT_EQ(delegate->outcomes.size(), 1u);
    pairing = election->newStatusCodeVote(VKPairedDeviceRegistryStatusCodePairing);
    EXPECT_EQ(election->statusCode(), VKPairedDeviceRegistryStatusCodePairing);
    EXPECT_EQ(election->statusCodeString(), "VKPairedDeviceRegistryStatusCodePairing");
  });
  onQueue([&] { pairing.reset(); });
  // The remaining Ready vote still elects 2, so this drop adds no outcome; only the last one
  // brings 0.
  onQueue([&] { again.reset(); });
  EXPECT_EQ(delegate->outcomes, (std::vector<uint32_t>{2, 1, 2}));
  onQueue([&] { ready.reset(); });
  EXPECT_EQ(delegate->outcomes, (std::vector<uint32_t>{2, 1, 2, 0}));
}

TEST_F(ElectionTest, StringsAndTheSharedInstance) {
  EXPECT_STREQ(EPVeskRegistryStatusCodeElection::statusCodeStringForStatusCode(5),
               "VKPairedDeviceRegistryStatusCodeUnpairing");
  // A code without a name gives a null pointer, not an empty string.
  EXPECT_EQ(EPVeskRegistryStatusCodeElection::statusCodeStringForStatusCode(6), nullptr);

  auto shared = EPVeskRegistryStatusCodeElection::sharedInstanceWithQueue_delegate(queue, delegate);
  ASSERT_TRUE(shared);
  auto other = std::make_shared<RecordingDelegate>();
  // Once the shared instance exists, a later call's queue and delegate are ignored.
  EXPECT_EQ(EPVeskRegistryStatusCodeElection::sharedInstanceWithQueue_delegate(
                platform::DispatchQueue::create("test.other"), other),
            shared);
  EXPECT_EQ(EPVeskRegistryStatusCodeElection::sharedInstance(), shared);
  EXPECT_NE(shared->delegate(), other);
}

}  // namespace
