#pragma once

// daemon/statemachine's facilities made from recording simulations, and the module's
// process-wide objects (accounts manager, step-duration recording, data collector) made
// with them and in force while the helper lives, for the tests of any module. The
// accounts manager records the daemons it would stop instead of signalling them. The erase
// and reset steps get simulated erase services, device attributes and secure element, which
// a test scripts and reads back through the helper, and the preferences store over the
// preferences directory in force when the helper is made.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/statemachine/VKAccountsManager.h"
#include "daemon/statemachine/VKAggregateReporter.h"
#include "daemon/statemachine/VKJoulex.h"
#include "daemon/statemachine/VKStateMachineFacilities.h"
#include "daemon/statemachine/VKStateMachineProcessObjects.h"
#include "platform/accounts/account_store.h"
#include "platform/aggregatemetrics/aggregatemetrics.h"
#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/deviceerase/deviceerase.h"
#include "platform/powerlog/powerlog.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/slot.h"
#include "platform/secureelement/secure_element.h"

class StateMachineTestObjects {
 public:
  // `accountStore`: the accounts the manager signs out (none: no accounts).
  explicit StateMachineTestObjects(platform::accounts::AccountStoreRef accountStore = nullptr)
      : facilities_(makeFacilities(powerLog_, aggregateMetrics_, std::move(accountStore), preferences_)),
        objects_(VKStateMachineProcessObjects::make(facilities_)),
        accountsManager_(VKAccountsManager::slot(), objects_.accountsManager),
        joulex_(VKJoulex::slot(), objects_.joulex),
        dataCollector_(VKDataCollectorInterface::slot(), objects_.dataCollector) {
    objects_.accountsManager->setProcessKiller([killed = killed_](const std::string& name) {
      std::lock_guard<std::mutex> lock(killed->mutex);
      killed->names.push_back(name);
    });
  }

  const VKStateMachineFacilities& facilities() const { return facilities_; }
  const std::shared_ptr<VKAccountsManager>& accountsManager() const { return objects_.accountsManager; }
  const std::shared_ptr<VKDataCollector>& dataCollector() const { return objects_.dataCollector; }
  std::vector<platform::powerlog::Event> powerLogEvents() const { return powerLog_->events(); }
  std::map<std::string, int64_t> aggregateScalars() const { return aggregateMetrics_->scalars(); }
  platform::deviceerase::sim::SimulatedDeviceErase& deviceErase() { return deviceErase_; }
  platform::deviceattributes::sim::SimulatedDeviceAttributes& deviceAttributes() { return deviceAttributes_; }
  platform::secureelement::sim::SimulatedSecureElementService& secureElement() { return secureElement_; }
  const std::shared_ptr<platform::PreferencesStore>& preferences() const { return preferences_; }
  // The processes the accounts manager was asked to stop, in order.
  std::vector<std::string> killedProcesses() const {
    std::lock_guard<std::mutex> lock(killed_->mutex);
    return killed_->names;
  }

 private:
  struct Killed {
    std::mutex mutex;
    std::vector<std::string> names;
  };
  static VKStateMachineFacilities makeFacilities(const std::shared_ptr<platform::powerlog::RecordingPowerLog>& powerLog,
                                                 const std::shared_ptr<platform::aggregatemetrics::RecordingAggregateMetrics>& metrics,
                                                 platform::accounts::AccountStoreRef accountStore,
                                                 std::shared_ptr<platform::PreferencesStore> preferences) {
    VKStateMachineFacilities facilities;
    facilities.powerLog = powerLog;
    facilities.aggregateMetrics = metrics;
    facilities.accountStore = std::move(accountStore);
    // Each simulation put itself in its slot when the helper made it: that is what the slot holds.
    facilities.deviceErase = platform::deviceerase::DeviceEraseServices::slot().get();
    facilities.deviceAttributes = platform::deviceattributes::DeviceAttributes::slot().get();
    facilities.secureElement = platform::secureelement::SecureElementService::slot().get();
    facilities.preferences = std::move(preferences);
    return facilities;
  }

  std::shared_ptr<platform::powerlog::RecordingPowerLog> powerLog_ =
      std::make_shared<platform::powerlog::RecordingPowerLog>();
  std::shared_ptr<platform::aggregatemetrics::RecordingAggregateMetrics> aggregateMetrics_ =
      std::make_shared<platform::aggregatemetrics::RecordingAggregateMetrics>();
  std::shared_ptr<Killed> killed_ = std::make_shared<Killed>();
  platform::deviceerase::sim::SimulatedDeviceErase deviceErase_;
  platform::deviceattributes::sim::SimulatedDeviceAttributes deviceAttributes_;
  platform::secureelement::sim::SimulatedSecureElementService secureElement_;
  std::shared_ptr<platform::PreferencesStore> preferences_ = platform::PreferencesStore::shared();
  VKStateMachineFacilities facilities_;
  VKStateMachineProcessObjects objects_;
  platform::Slot<VKAccountsManager>::Override accountsManager_;
  platform::Slot<VKJoulex>::Override joulex_;
  platform::Slot<VKDataCollectorInterface>::Override dataCollector_;
};
