#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/statemachine/VKRecoveryManager.h"
#include "daemon/statemachine/VKRecoveryStepNames.h"
#include "platform/runtime/format.h"
#include "platform/runtime/uuid.h"

// The two shapes of the small recovery steps, what a step class has only by its name, and
// the weak link through which a step reports to its running operation.

// A weak reference to the running operation; a report through a link that has gone does
// nothing.
// Held on the operation's thread and reported through from the step's completion queues,
// so its lock stays.
class VKRecoveryStepOperationLink {
 public:
  void hold(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) {
    std::lock_guard<std::mutex> lock(_mutex);
    _operation = operation;
  }
  void report(const VKRecoveryStepRef& step) const {
    std::shared_ptr<VKRecoveryManagerStepDelegate> operation;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      operation = _operation.lock();
    }
    if (operation && step) operation->stepFinished(step);
  }

 private:
  mutable std::mutex _mutex;
  std::weak_ptr<VKRecoveryManagerStepDelegate> _operation;
};

// Persists nothing; equal to any object of its class or a subclass, so a list holds at
// most one of each such class.
class VKRecoveryFieldlessStep : public VKRecoveryStep {
 public:
  bool isEqual(const VKRecoveryStep& other) const override {
    return this == &other || other.isKindOfClass(className());
  }
  size_t hash() const { return 0; }
  void encodeWithCoder(platform::KeyedArchiver&) const override {}

 protected:
  template <typename T>
  static std::shared_ptr<platform::SecureCoding> decodeAs(platform::KeyedUnarchiver&) {
    return std::make_shared<T>();
  }
};

// Persists one device id under "deviceID"; equal to an object of its class or a subclass
// with the same id.
// Its id is set by its owner and read by the recovery manager's queue, so its lock stays.
class VKRecoveryDeviceStep : public VKRecoveryStep {
 public:
  std::optional<platform::UUID> deviceID() const {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    return _deviceID;
  }
  void setDeviceID(const std::optional<platform::UUID>& deviceID) {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    _deviceID = deviceID;
  }
  bool isEqual(const VKRecoveryStep& other) const override {
    if (this == &other) return true;
    if (!other.isKindOfClass(className())) return false;
    auto* device = dynamic_cast<const VKRecoveryDeviceStep*>(&other);
    return device && device->deviceID() == deviceID();
  }
  size_t hash() const {
    auto id = deviceID();
    return id ? std::hash<platform::UUID>()(*id) : 0;
  }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    if (auto id = deviceID()) coder.encodeUUID_forKey(*id, "deviceID");
  }
  std::string deviceIDString() const {
    auto id = deviceID();
    return id ? id->string() : std::string("(null)");
  }

 protected:
  template <typename T>
  static std::shared_ptr<platform::SecureCoding> decodeAs(platform::KeyedUnarchiver& coder) {
    auto step = std::make_shared<T>();
    step->setDeviceID(coder.decodeUUIDForKey("deviceID"));
    if (coder.hasFailed()) return nullptr;
    return step;
  }
  // A different "bluetoothUUID" becomes the device id (changed in place); otherwise none.
  Migration migrateBluetoothUUID(const platform::Value::Dictionary& parameters);

 private:
  mutable std::mutex _deviceMutex;
  std::optional<platform::UUID> _deviceID;
};

// What a step class of one of the two shapes has only by its name: `kClassName` (its
// VKRecoveryStepNames entry, the name recovery files hold), className(), a factory and the
// class-table descriptor, whose decode rebuilds what the shape persists.
template <typename Self, typename Shape, const char* Name>
class VKRecoveryStepClass : public Shape {
 public:
  static constexpr const char* kClassName = Name;
  std::string className() const override { return kClassName; }
  static std::shared_ptr<Self> create() { return std::make_shared<Self>(); }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder) {
    return Shape::template decodeAs<Self>(coder);
  }
  static constexpr platform::ClassDescriptor kDescriptor{Name, &decode};

 protected:
  // A device step for the id.
  static std::shared_ptr<Self> withDeviceID(const platform::UUID& id) {
    auto step = create();
    step->setDeviceID(id);
    return step;
  }
};

// The "bluetoothUUID" value of a migration dictionary, when it holds a UUID.
std::optional<platform::UUID> VKRecoveryMigrationBluetoothUUID(const platform::Value::Dictionary& parameters);

// A step read from old recovery files only: it does nothing, and migration replaces it by
// `Replacement`, a device step for the migration's "bluetoothUUID".
template <typename Self, const char* Name, typename Replacement>
class VKRecoveryStepReplacedByDeviceStep : public VKRecoveryStepClass<Self, VKRecoveryFieldlessStep, Name> {
 public:
  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>&) override { return 0; }
  std::string description() const override { return platform::format("%@ [DEPRECATED]", this->className()); }
  bool implements_migrateWithDictionary() const override { return true; }
  VKRecoveryStep::Migration migrateWithDictionary(const platform::Value::Dictionary& parameters) override {
    auto replacement = std::make_shared<Replacement>();
    replacement->setDeviceID(VKRecoveryMigrationBluetoothUUID(parameters));
    return {VKRecoveryStep::Migration::kReplaced, replacement};
  }
};

// Registers the descriptors of every recovery step class (idempotent).
void VKRegisterRecoveryStepClasses(platform::ClassTable& table = platform::ClassTable::shared());
