#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/foundation/VKQueue.h"
#include "platform/device/device_management.h"
#include "platform/device/health_product_versions.h"
#include "platform/device/system_version.h"
#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/locale/locale.h"
#include "platform/runtime/archive.h"
#include "platform/secureelement/secure_element.h"
#include "platform/system/sim/simulated_system.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"
#include "platform/files/paths.h"

namespace propmon_test {

// Records each call with whether it arrived on the registry daemon queue.
class RecordingObserver : public VKLocalPropertyMonitorObserver {
 public:
  struct Call {
    platform::Value::Dictionary properties;
    bool all = false;
    bool onDaemonQueue = false;
  };
  void localMonitor_propertiesDidChange_thisIsAllOfThem(
      const std::shared_ptr<VKLocalPropertyMonitor>&, const platform::Value::Dictionary& properties,
      bool thisIsAllOfThem) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(
        {properties, thisIsAllOfThem, VKQueue::registryDaemonQueue()->queue()->isCurrent()});
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// A simulated watch: every source the monitor reads is a simulation, preferences live in
// a temporary directory, and time is virtual.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.usePlatformDirectories();
    previousRoot_ = platform::paths::setSystemRootDirectory(temp_.path());
    VKLocalPropertyMonitor::_resetHealthProductValuesForTesting();
  }
  void TearDown() override {
    if (monitor_) {
      // The phone's capabilities are process-wide; leave them empty for the next test.
      onDaemonQueue([&] { monitor_->setPhoneCapabilities(platform::Value(platform::Value::Set{})); });
      monitor_.reset();
    }
    env_.runUntilIdle();
    platform::paths::setSystemRootDirectory(previousRoot_);
  }

  // Makes the monitor with an observer, its first poll done and told.
  void makeMonitor() {
    monitor_ = VKLocalPropertyMonitor::create(VKFoundationFacilities::inForce());
    onDaemonQueue([&] {
      monitor_->setPhoneCapabilities(platform::Value(platform::Value::Set{}));
      monitor_->addPropertyObserver(observer_);
    });
    observer_->clear();
  }

  // Makes the monitor listening for changes, its cache full and the record of what it told
  // and asked so far cleared.
  void makeListeningMonitor() {
    makeMonitor();
    onDaemonQueue([&] {
      monitor_->registerForNotifications();
      monitor_->refreshPropertyCache();
    });
    observer_->clear();
    attributes_.clearQueries();
  }

  // The monitor rebuilt from its archive with the facilities its decoder is handed (none
  // when null).
  static std::shared_ptr<VKLocalPropertyMonitor> decode(const platform::Data& data,
                                                        const VKFoundationFacilities* facilities,
                                                        platform::ErrorRef* error) {
    platform::DecodingContext context;
    if (facilities) context.set(*facilities);
    return std::dynamic_pointer_cast<VKLocalPropertyMonitor>(platform::KeyedUnarchiver::unarchivedObjectOfClasses(
        VKLocalPropertyMonitor::allowedClassesForDecoding(), data, error, platform::ClassTable::shared(), &context));
  }

  template <typename F>
  void onDaemonQueue(F f) {
    VKQueue::registryDaemonQueue()->dispatchAsync(f);
    env_.runUntilIdle();
  }

  // The monitor's subscript read, made on its queue.
  std::optional<platform::Value> subscript(const std::shared_ptr<VKLocalPropertyMonitor>& monitor,
                                           const std::string& key) {
    std::optional<platform::Value> value;
    onDaemonQueue([&] { value = monitor->objectForKeyedSubscript(key); });
    return value;
  }

  platform::testing::TaskEnvironment env_;
  platform::testing::TempDir temp_;
  platform::testing::LogCapture log_;
  platform::system::sim::SimulatedSystem system_;
  platform::deviceattributes::sim::SimulatedDeviceAttributes attributes_;
  platform::secureelement::sim::SimulatedSecureElementService secureElements_;
  platform::locale::sim::SimulatedLocale locale_;
  platform::device::sim::SimulatedSystemVersion systemVersion_;
  platform::device::sim::SimulatedDeviceManagement management_;
  std::string previousRoot_;
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  std::shared_ptr<VKLocalPropertyMonitor> monitor_;
};

}  // namespace propmon_test
