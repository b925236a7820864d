#pragma once

// What the saga's Bluetooth side runs on in a test, as the migrator hands it to its steps:
// the migration key in a fake keychain, an unlocked key bag, the process's factory over the
// test's simulated air, and the keymaster with its unlock manager, made on the registry
// daemon queue; and the services table that carries them to the steps.

#include <memory>

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/EPKeymaster.h"
#include "daemon/bluetooth/EPUnlockAssertionManager.h"
#include "daemon/bluetooth/tests/test_support.h"
#include "daemon/foundation/testing/FakeMigrationServices.h"
#include "daemon/migration/EPSagaTransactionPairing.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "daemon/migration/testing/SimulatedMigrationFacilities.h"
#include "platform/keybag/sim/simulated_keybag.h"
#include "platform/runtime/data.h"
#include "platform/testing/task_environment.h"

namespace sagatest {

inline platform::Data bytes(size_t n, uint8_t first) {
  platform::Data d(n);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(first + i * 7);
  return d;
}

class SagaServices {
 public:
  explicit SagaServices(platform::testing::TaskEnvironment& env) : env_(env) {}
  // Makes the factory over the simulated air in force, and the keymaster, whose unlock
  // manager registers for lock notifications: call it once those are set for the test.
  void make() {
    keychain.fake->setItem(EPKeychain::kRawKeyName, EPKeychain::kMigrationGroup, rawKey);
    factory = theFactory(env_);
    onFactoryQueue(env_, [&] {
      unlock = EPUnlockAssertionManager::initWithQueue(queue, migration_testing::facilitiesFromSimulations().keyBag);
      keymaster = EPKeymaster::initWithKeyName_shouldExport_unlockAssertionManager_okayToCreateKeyBlock_queue(
          "migration", false, unlock, nullptr, queue);
    });
  }
  ~SagaServices() {
    onFactoryQueue(env_, [&] {
      keymaster.reset();
      unlock.reset();
    });
  }
  SagaServices(const SagaServices&) = delete;
  SagaServices& operator=(const SagaServices&) = delete;

  // The factory and the keymaster under the names the steps ask for, with the facilities of
  // the simulations in force.
  std::shared_ptr<EPStaticServiceRegistry> registry() const {
    auto services = std::make_shared<EPStaticServiceRegistry>(migration_testing::facilitiesFromSimulations());
    services->addService_forName<EPFactory>(factory, EPSagaTransactionPairing::kFactoryServiceName);
    services->addService_forName<EPKeymaster>(keymaster, EPSagaTransactionPairing::kKeymasterServiceName);
    return services;
  }

  ScopedFakeKeychain keychain;
  platform::keybag::sim::SimulatedKeyBag keyBag{true};
  platform::Data rawKey = bytes(32, 11);
  const platform::DispatchQueueRef queue = VKQueue::registryDaemonQueue()->queue();
  std::shared_ptr<EPFactory> factory;
  std::shared_ptr<EPUnlockAssertionManager> unlock;
  std::shared_ptr<EPKeymaster> keymaster;

 private:
  platform::testing::TaskEnvironment& env_;
};

}  // namespace sagatest
