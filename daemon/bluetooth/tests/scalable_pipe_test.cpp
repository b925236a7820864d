/*
 * Runs a scalable pipe manager against a simulated Bluetooth stack and checks how endpoint
 * registration, pipe connections and availability reach its handles and their owners. SetUp gets
 * the manager from the shared registry, and take() adds an owner and a handle; the first handle is
 * what makes the manager register the endpoint. Tests then change the simulated air, let the work
 * drain and compare the owner's two records: availability in calls, endpoint and pipe traffic in
 * events.
 */
#include <gtest/gtest.h>

#include "daemon/bluetooth/EPScalablePipeManager.h"
#include "daemon/bluetooth/tests/test_support.h"

namespace {

using platform::bluetooth::ManagerState;
using platform::bluetooth::PipeManagerRef;
using platform::bluetooth::PipeRef;

const platform::UUID kPhoneID = *platform::UUID::fromString("12121212-2222-3333-4444-555555555555");
const char* const kEndpoint = "com.orvix.test.pairing";

// Availability changes land in the inherited calls, pipe manager callbacks in events. Events keep
// their order, so a test can compare the whole sequence and catch a doubled or missing callback.
class PipeOwner : public RecordingOwner, public platform::bluetooth::PipeManagerDelegate {
 public:
  std::string className() const override { return "PipeOwner"; }
  void pipeManagerPipeDidConnect(const PipeManagerRef&, const PipeRef& pipe) override {
    events.push_back("connected " + pipe->name());
  }
  void pipeManagerPipeDidDisconnect(const PipeManagerRef&, const PipeRef& pipe, const platform::ErrorRef&) override {
    events.push_back("disconnected " + pipe->name());
  }
  void pipeManagerEndpointDidRegister(const PipeManagerRef&, const std::string& name,
                                      const platform::ErrorRef& error) override {
    events.push_back("registered " + name + (error ? " with error" : ""));
    // Pushed on success too, as a null error, so the size counts registration answers and not
    // failures.
    registrationErrors.push_back(error);
  }
  void pipeManagerEndpointDidUnregister(const PipeManagerRef&, const std::string& name) override {
    events.push_back("unregistered " + name);
  }
  std::vector<std::string> events;
  std::vector<platform::ErrorRef> registrationErrors;
};

class ScalablePipeTest : public ::testing::Test, public AirFixtureBase {
 protected:
  void SetUp() override {
    theFactory(env);
    onFactoryQueue(env, [&] {
      manager = EPScalablePipeManagerManagerFactory::sharedPipeManagerManagerFactory()
                    ->pipeManagerManagerWithName_type_priority(kEndpoint, 1, 2);
    });
  }
  void TearDown() override {
    onFactoryQueue(env, [&] {
      // Handles go before the manager, and on the factory queue, so their cleanup runs there while
      // the fixture still holds the manager.
      handles.clear();
      manager.reset();
    });
  }
  std::shared_ptr<PipeOwner> take() {
    auto owner = std::make_shared<PipeOwner>();
    // Grows by one per take(), so handles[0] belongs to the first call. The queue is idle on
    // return, which is why tests can expect the first availability call right away.
    onFactoryQueue(env, [&] { handles.push_back(manager->newManagerWithDelegate(owner)); });
    return owner;
  }
  bool registered() const { return air->registeredEndpoints().count(kEndpoint) > 0; }

  std::shared_ptr<EPScalablePipeManagerManager> manager;
  std::vector<std::shared_ptr<EPScalablePipeManager>> handles;
};

TEST_F(ScalablePipeTest, PoweredOffGivesCodeTwoAndPowerOnRegistersTheEndpoint) {
  air->setPowerState(ManagerState::PoweredOff);
  auto owner = take();
  ASSERT_EQ(owner->calls.size(), 1u);
  EXPECT_EQ(owner->calls[0].availability, EPResourceAvailabilityResourceWillNotBecomeAvailable);
  ASSERT_TRUE(owner->calls[0].error);
  EXPECT_TRUE(owner->calls[0].error->is("com.orvix.extensiblepair.tandrel.scalablepipemanager", 2));
  EXPECT_EQ(owner->calls[0].error->localizedDescription(), "Bluetooth is powered off");
  EXPECT_FALSE(registered());

  air->setPowerState(ManagerState::PoweredOn);
  env.runUntilIdle();
  EXPECT_TRUE(registered());
  // Power-on adds a single call: the owner goes from WillNotBecomeAvailable straight to
  // IsAvailable, with no IsBecomingAvailable between them.
  ASSERT_EQ(owner->calls.size(), 2u);
  EXPECT_EQ(owner->calls[1].availability, EPResourceAvailabilityResourceIsAvailable);
  EXPECT_EQ(owner->events, std::vector<std::string>{"registered com.orvix.test.pairing"});
  EXPECT_TRUE(manager->endpointIsRegistered());
}

TEST_F(ScalablePipeTest, ARegistrationErrorReachesOwnersAsAvailabilityAndAsTheEvent) {
  auto failure = platform::Error::withDescription("platform.bluetooth", 1, "no room");
  air->failNextEndpointRegistration(kEndpoint, failure);
  auto owner = take();
  ASSERT_EQ(owner->calls.size(), 1u);
  EXPECT_EQ(owner->calls[0].availability, EPResourceAvailabilityResourceWillNotBecomeAvailable);
  EXPECT_TRUE(EPErrorsEqual(owner->calls[0].error, failure));
  ASSERT_EQ(owner->registrationErrors.size(), 1u);
  EXPECT_TRUE(EPErrorsEqual(owner->registrationErrors[0], failure));
  EXPECT_FALSE(registered());
  // Not asked again by itself.
  env.advance(10);
  EXPECT_EQ(owner->registrationErrors.size(), 1u);
}

TEST_F(ScalablePipeTest, TheRegistryReturnsTheLiveManagerAndKeepsItsTypeAndPriority) {
  std::shared_ptr<EPScalablePipeManagerManager> again;
  onFactoryQueue(env, [&] {
    again = EPScalablePipeManagerManagerFactory::sharedPipeManagerManagerFactory()
                ->pipeManagerManagerWithName_type_priority(kEndpoint, 7, 8);
  });
  // The same object comes back while the fixture holds it, and the new arguments are ignored: type
  // 1 and priority 2 stay, not 7 and 8.
  EXPECT_EQ(again, manager);
  EXPECT_EQ(again->type(), 1);
  EXPECT_EQ(again->priority(), 2);
}

TEST_F(ScalablePipeTest, PipesToTheEndpointSetIsConnectedAndNewHandlesStartWithIt) {
  auto owner = take();
  auto phone = air->addPhone(kPhoneID);
  phone->openPipe(kEndpoint);
  env.runUntilIdle();
  EXPECT_TRUE(manager->isConnected());
  EXPECT_TRUE(handles[0]->isConnected());
  EXPECT_EQ(owner->events.back(), "connected com.orvix.test.pairing");
  take();
  // This handle was taken while the pipe was already up, so its state has to come from the manager
  // and not from a new connection.
  EXPECT_TRUE(handles[1]->isConnected());

  // A pipe of another endpoint is passed on but changes nothing.
  onFactoryQueue(env, [&] {
    // Calls the delegate method directly with a pipe named other. Owners hear of it, yet the
    // connected state follows only the pipe whose name matches the endpoint.
    manager->pipeManagerPipeDidDisconnect(manager->manager(), std::make_shared<platform::bluetooth::Pipe>("other", kPhoneID),
                                          nullptr);
  });
  EXPECT_TRUE(handles[0]->isConnected());
  EXPECT_EQ(owner->events.back(), "disconnected other");

  phone->closePipe(kEndpoint);
  env.runUntilIdle();
  EXPECT_FALSE(manager->isConnected());
  EXPECT_FALSE(handles[1]->isConnected());
}

TEST_F(ScalablePipeTest, AnEndpointDroppedByTheStackWhileNeededIsRegisteredAgain) {
  auto owner = take();
  ASSERT_TRUE(registered());
  air->unregisterEndpointSpontaneously(kEndpoint);
  env.runUntilIdle();
  EXPECT_TRUE(registered());
  EXPECT_EQ(owner->events, (std::vector<std::string>{"registered com.orvix.test.pairing",
                                                     "unregistered com.orvix.test.pairing",
                                                     "registered com.orvix.test.pairing"}));
  // The first call comes from take(), the other two from the drop and the renewed registration.
  // The loss is reported as temporary, not as WillNotBecomeAvailable.
  ASSERT_EQ(owner->calls.size(), 3u);
  EXPECT_EQ(owner->calls[1].availability, EPResourceAvailabilityResourceIsBecomingAvailable);
  EXPECT_EQ(owner->calls[2].availability, EPResourceAvailabilityResourceIsAvailable);
}

TEST_F(ScalablePipeTest, TheLastHandleUnregistersAndReleasesThePipeManager) {
  take();
  ASSERT_TRUE(registered());
  // A weak pointer, so the test does not keep the platform pipe manager alive and expired() shows
  // that the manager let go of it.
  std::weak_ptr<platform::bluetooth::PipeManager> platformManager = manager->manager();
  // Invalidated but still stored in handles, so it is the invalidation and not the destruction
  // that ends the need for the endpoint.
  onFactoryQueue(env, [&] { handles[0]->invalidate(); });
  EXPECT_FALSE(registered());
  EXPECT_TRUE(platformManager.expired());
  EXPECT_EQ(manager->availability(), EPResourceAvailabilityResourceIsBecomingAvailable);
  // Needed again: a new registration.
  take();
  EXPECT_TRUE(registered());
}

}  // namespace
