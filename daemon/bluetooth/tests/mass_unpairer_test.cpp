/*
 * Checks the job that unpairs a set of Bluetooth peers, run against simulated air. A test sets up
 * paired peers, starts the job with a selection or with nullopt for no selection, and reads the
 * delegate's recorded events and results. Simulated time and power changes then cover the cases
 * where confirmations are missing or the Bluetooth agent goes away. The weak pointer returned by
 * start() shows whether the job still keeps itself alive.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/EPMassUnpairer.h"
#include "daemon/bluetooth/tests/test_support.h"

namespace {

using platform::bluetooth::ManagerState;

const platform::UUID kA = *platform::UUID::fromString("A0A0A0A0-2222-3333-4444-555555555555");
const platform::UUID kB = *platform::UUID::fromString("B0B0B0B0-2222-3333-4444-555555555555");
const platform::UUID kC = *platform::UUID::fromString("C0C0C0C0-2222-3333-4444-555555555555");

// Records callbacks in order, so a test can tell a bare finish from one preceded by a failure
// warning. The constructor flag decides what implements_unpairerBluetoothMayHaveFailed() answers,
// which lets one class play both kinds of delegate.
class UnpairDelegate : public EPMassUnpairerDelegate {
 public:
  explicit UnpairDelegate(bool takesFailures = true) : takesFailures_(takesFailures) {}
  std::string className() const override { return "UnpairDelegate"; }
  void unpairer_didFinishUnpairingDevices(const std::shared_ptr<EPMassUnpairer>& unpairer,
                                          const std::set<platform::UUID>& devices) override {
    events.push_back("finished");
    results.push_back(devices);
    // Sampled inside the callback because the job may be gone by the time the test looks.
    finishedFlagAtReport = unpairer->finished();
  }
  bool implements_unpairerBluetoothMayHaveFailed() const override { return takesFailures_; }
  void unpairerBluetoothMayHaveFailed(const std::shared_ptr<EPMassUnpairer>&) override {
    events.push_back("may have failed");
  }
  std::vector<std::string> events;
  std::vector<std::set<platform::UUID>> results;
  bool finishedFlagAtReport = false;

 private:
  bool takesFailures_;
};

class MassUnpairerTest : public ::testing::Test, public AirFixtureBase {
 protected:
  void SetUp() override { theFactory(env); }
  // The caller lets go at once: the job holds itself until it has reported.
  std::weak_ptr<EPMassUnpairer> start(std::optional<std::set<platform::UUID>> uuids) {
    std::weak_ptr<EPMassUnpairer> weak;
    onFactoryQueue(env, [&] {
      auto unpairer = EPMassUnpairer::initWithDelegate_UUIDs(delegate, std::move(uuids));
      // Holds even with nothing paired: the job does not finish inside its own initializer, so the
      // caller has its pointer before the report comes.
      EXPECT_FALSE(unpairer->finished());
      weak = unpairer;
    });
    return weak;
  }
  size_t unpairRequestsFor(const platform::UUID& id) const {
    auto all = air->unpairRequests();
    return static_cast<size_t>(std::count(all.begin(), all.end(), id));
  }
  std::shared_ptr<UnpairDelegate> delegate = std::make_shared<UnpairDelegate>();
};

TEST_F(MassUnpairerTest, NothingPairedReportsAnEmptySetAtOnceAndDisarmsTheTimer) {
  auto job = start(std::nullopt);
  ASSERT_EQ(delegate->results.size(), 1u);
  EXPECT_TRUE(delegate->results[0].empty());
  EXPECT_TRUE(delegate->finishedFlagAtReport);
  EXPECT_TRUE(job.expired());
  // Five seconds is well past the two-second limit; a timer still armed would add a second event.
  env.advance(5);
  EXPECT_EQ(delegate->events, std::vector<std::string>{"finished"});
}

TEST_F(MassUnpairerTest, EveryPairedPeerIsUnpairedWhenNothingIsSelected) {
  air->addPairedPeer(kA);
  air->addPairedPeer(kB);
  start(std::nullopt);
  ASSERT_EQ(delegate->results.size(), 1u);
  EXPECT_EQ(delegate->results[0], (std::set<platform::UUID>{kA, kB}));
  EXPECT_TRUE(air->pairedPeers().empty());
}

TEST_F(MassUnpairerTest, OnlySelectedPairedPeersAreAsked) {
  air->addPairedPeer(kA);
  air->addPairedPeer(kC);
  // The selection {A, B} meets the paired set {A, C} in A alone. B is selected but not paired, so
  // it gets no request and is absent from the result; C keeps its pairing.
  start(std::set<platform::UUID>{kA, kB});
  EXPECT_EQ(unpairRequestsFor(kA), 1u);
  EXPECT_EQ(unpairRequestsFor(kB), 0u);
  EXPECT_EQ(unpairRequestsFor(kC), 0u);
  ASSERT_EQ(delegate->results.size(), 1u);
  EXPECT_EQ(delegate->results[0], std::set<platform::UUID>{kA});
  EXPECT_EQ(air->pairedPeers(), std::set<platform::UUID>{kC});
}

TEST_F(MassUnpairerTest, MissingConfirmationsEndAfterTwoSecondsWithWhatWasConfirmed) {
  for (bool takesFailures : {true, false}) {
    SCOPED_TRACE(takesFailures);
    // A new delegate per pass starts with empty records, so the counts below belong to this pass.
    delegate = std::make_shared<UnpairDelegate>(takesFailures);
    air->setConfirmsUnpairs(false);
    air->addPairedPeer(kA);
    auto job = start(std::nullopt);
    env.advance(1.9);
    EXPECT_TRUE(delegate->events.empty());
    EXPECT_FALSE(job.expired());
    // The clock goes from 1.9 to 2.1 seconds, so the two checks sit on either side of the limit.
    env.advance(0.2);
    if (takesFailures) {
      EXPECT_EQ(delegate->events, (std::vector<std::string>{"may have failed", "finished"}));
    } else {
      EXPECT_EQ(delegate->events, std::vector<std::string>{"finished"});
    }
    ASSERT_EQ(delegate->results.size(), 1u);
    // The peer was asked but never confirmed, so it must not be reported as unpaired.
    EXPECT_TRUE(delegate->results[0].empty());
    EXPECT_TRUE(job.expired());
  }
}

TEST_F(MassUnpairerTest, AnAgentLostAfterTheRequestsIsAskedAgainOnceItReturns) {
  air->setConfirmsUnpairs(false);
  air->addPairedPeer(kA);
  auto job = start(std::nullopt);
  EXPECT_EQ(unpairRequestsFor(kA), 1u);
  air->setPowerState(ManagerState::PoweredOff);
  env.advance(3);  // the give-up timer fires while the agent is away: the job keeps waiting
  EXPECT_EQ(delegate->events, std::vector<std::string>{"may have failed"});
  EXPECT_FALSE(job.expired());
  air->addPairedPeer(kA);  // the stack still holds the pairing
  air->setConfirmsUnpairs(true);
  air->setPowerState(ManagerState::PoweredOn);
  env.runUntilIdle();
  // One request before the outage and one after the return; the first is not taken as done,
  // because it was never confirmed.
  EXPECT_EQ(unpairRequestsFor(kA), 2u);
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"may have failed", "finished"}));
  EXPECT_EQ(delegate->results.at(0), std::set<platform::UUID>{kA});
  EXPECT_TRUE(job.expired());
}

}  // namespace
