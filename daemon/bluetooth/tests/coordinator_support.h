/*
 * Builds one coordinator on recording fakes and drives it on the factory queue under virtual time.
 * A test acts through run(), moves the clock with env.advance, then reads what the daemon,
 * recovery manager and state machine recorded. The constructor puts the notification log and the
 * attribute answers in place before the factory and the coordinator are made. The destructor takes
 * back what a pairing attempt leaves on the factory, so that the next user of the factory starts
 * from a known state.
 */
#pragma once

// A pairing coordinator on the simulated air and phone, with the fakes of the daemon and
// the state machine, on virtual time.

#include <memory>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/VKExtensiblePair.h"
#include "daemon/bluetooth/tests/test_support.h"
#include "daemon/bluetooth/testing/FakeDaemonServices.h"
#include "daemon/foundation/testing/FakeStateMachineServices.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/mxr/sim/phone.h"
#include "platform/notify/notify.h"
#include "platform/testing/log_capture.h"

class CoordinatorFixture : public AirFixtureBase {
 protected:
  static constexpr const char* kName = "Wobb1a00";

  CoordinatorFixture() {
    platform::notify::testing::reset();
    attributes.setAnswer("ProductType", platform::Value("Watch7,3"));
    attributes.setAnswer("ChipID", platform::Value(int64_t{33040}));
    // steps() reads what this recovery object collected, so the daemon has to hand out this same
    // instance.
    daemon->recoveryManagerInterface = recovery;
    factory = theFactory(env);
    // Other tests install scans of their own for the connectors; the coordinator's peers are
    // found through the layer's scan.
    run([&] { factory->discovererManager()->installConnectorDiscovery(); });
    onFactoryQueue(env, [&] {
      pair = VKExtensiblePair::initWithFactory(factory, platform::deviceattributes::DeviceAttributes::shared(), stepFactory);
      pair->setDelegate(daemon);
      pair->resetWithMachine(machine);
    });
  }
  ~CoordinatorFixture() {
    onFactoryQueue(env, [&] {
      // pair must not be null here: a test that drops the coordinator has to create another before
      // it ends.
      pair->resetWithMachine(nullptr);
      pair.reset();
      factory->setAdvertisingName(std::nullopt);
      factory->setFastAdvertising(false);
      factory->setAdvertiserNotAvailableToPair(false);
      for (const char* uuid : {EPWatchPairingMetadataCharacteristicUUIDString, EPSetupPushCharacteristicUUIDString})
        factory->removeAdvertisedCharacteristic(*platform::UUID::fromString(uuid));
      factory->advertiserManager()->deviceCollection()->clear();
      factory->setDiscovererDeviceUUIDs(std::nullopt);
    });
    // Two hundred virtual seconds let timers that are still pending run out while the members they
    // may use are alive.
    env.advance(200);
  }

  void run(std::function<void()> block) { onFactoryQueue(env, std::move(block)); }
  std::shared_ptr<VKStateMachineStateInterface> state() const { return machine->machineState(); }
  std::vector<std::string> steps() const { return FakeRecoveryStepFactory::texts(recovery->steps); }
  // Returns -1 when the state holds no error, so a test can compare codes without checking for
  // null first.
  int64_t pairingErrorCode() const {
    auto e = state()->pairingError();
    return e ? e->code() : -1;
  }
  // Counts exact name matches since the last notification reset, which the constructor does once
  // and a test may repeat.
  size_t posted(const std::string& name) const {
    size_t n = 0;
    for (const auto& p : platform::notify::testing::postedNames()) n += p == name ? 1 : 0;
    return n;
  }

  platform::deviceattributes::sim::SimulatedDeviceAttributes attributes;
  std::shared_ptr<platform::mxr::sim::Phone> mxrPhone = platform::mxr::sim::Phone::create();
  std::shared_ptr<FakeRecoveryStepFactory> stepFactory = std::make_shared<FakeRecoveryStepFactory>();
  std::shared_ptr<FakeDaemonServices> daemon = std::make_shared<FakeDaemonServices>();
  std::shared_ptr<FakeRecoveryManager> recovery = std::make_shared<FakeRecoveryManager>();
  std::shared_ptr<FakeStateMachine> machine = std::make_shared<FakeStateMachine>();
  std::shared_ptr<EPFactory> factory;
  std::shared_ptr<VKExtensiblePair> pair;
};
