/*
 * Gives pairing and recovery code in-memory objects to work on, with public fields that show what
 * was done to them. A FakeStateMachine owns one FakeStateMachineState and can be archived and
 * rebuilt in part. A FakeRecoveryManager reaches the code through RecordingRecoveryManagerLoader,
 * and the steps added to it come from FakeRecoveryStepFactory as plain texts that texts() reads
 * back. Only the loader's request list and the data collector's values are locked; the other fakes
 * must be used from one thread at a time.
 */
#pragma once

// Recording stand-ins for the pairing state machine, its state, the recovery manager and
// the data collector. FakeStateMachine archives under the state machine's class name
// (registerFakeStateMachineClass()); its archive keeps the state's device ID, advertised
// name and a tag.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/foundation/VKStateMachineServices.h"

// Each setter stores its value and touches nothing else: setting a pairing error, for instance,
// leaves the completion flags as they were.
class FakeStateMachineState : public VKStateMachineStateInterface {
 public:
  std::optional<platform::UUID> deviceID() const override { return deviceID_; }
  void setDeviceID(const std::optional<platform::UUID>& id) override { deviceID_ = id; }
  std::optional<std::string> advertisedName() const override { return advertisedName_; }
  void setAdvertisedName(const std::optional<std::string>& name) override { advertisedName_ = name; }
  std::optional<platform::Data> operationOOBKey() const override { return oobKey_; }
  void setOperationOOBKey(const std::optional<platform::Data>& key) override { oobKey_ = key; }
  std::optional<uint32_t> operationPasscode() const override { return passcode_; }
  void setOperationPasscode(const std::optional<uint32_t>& p) override { passcode_ = p; }
  platform::ErrorRef pairingError() const override { return error_; }
  void setPairingError(const platform::ErrorRef& e) override { error_ = e; }
  bool isBluetoothPairComplete() const override { return bt_; }
  void setIsBluetoothPairComplete(bool b) override { bt_ = b; }
  bool MXRAccountAndDevicePresent() const override { return mxr_; }
  void setMXRAccountAndDevicePresent(bool b) override { mxr_ = b; }
  bool isInitialPropertiesReceived() const override { return props_; }
  void setIsInitialPropertiesReceived(bool b) override { props_ = b; }
  // Kept in a public field because this class has no getter for it.
  void setPairingStartEventName(const std::optional<std::string>& name) override { startEvent = name; }
  // There is no pairing report, so code run against this fake gets the null case.
  std::shared_ptr<VKPairingReportInterface> pairingReportInterface() const override { return nullptr; }

  std::optional<std::string> startEvent;

 private:
  std::optional<platform::UUID> deviceID_;
  std::optional<std::string> advertisedName_;
  std::optional<platform::Data> oobKey_;
  std::optional<uint32_t> passcode_;
  platform::ErrorRef error_;
  bool bt_ = false, mxr_ = false, props_ = false;
};

class FakeStateMachine : public VKStateMachineInterface {
 public:
  std::shared_ptr<VKStateMachineStateInterface> machineState() const override { return state_; }
  void setPuppetState_withDelegate(const std::string& name,
                                   const std::shared_ptr<VKStateMachinePuppetDelegate>& delegate) override {
    puppetState = name;
    // Held weakly: the caller must keep its delegate alive, or puppet.lock() gives null.
    puppet = delegate;
  }
  void exitPuppetModeWithEvent(const std::string& event) override {
    // Only the delegate is let go; puppetState keeps the last name, so a test can still see which
    // state was entered.
    puppet.reset();
    events.push_back(event);
  }

  // Makes archiving fail, for callers' failure paths.
  bool failsToArchive = false;
  // Survives archiving, so a test can tell which machine came back.
  std::string tag;
  std::string puppetState;
  std::weak_ptr<VKStateMachinePuppetDelegate> puppet;
  // The events puppet mode was left with, oldest first.
  std::vector<std::string> events;

  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    // Fails before anything is encoded, so no partial machine is written.
    if (failsToArchive) {
      coder.failWithError(platform::Error::make("test.statemachine", 1));
      return;
    }
    // A missing ID or name writes no key, and decoding then finds none, so absence survives the
    // round trip. The key, passcode, error and flags are not written; a decoded machine has their
    // defaults.
    if (auto id = state_->deviceID()) coder.encodeUUID_forKey(*id, "deviceID");
    if (auto name = state_->advertisedName()) coder.encodeString_forKey(*name, "advertisedName");
    coder.encodeString_forKey(tag, "tag");
  }
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder) {
    auto machine = std::make_shared<FakeStateMachine>();
    machine->state_->setDeviceID(coder.decodeUUIDForKey("deviceID"));
    machine->state_->setAdvertisedName(coder.decodeStringForKey("advertisedName"));
    // An archive without a tag gives an empty one and not a failure.
    machine->tag = coder.decodeStringForKey("tag").value_or("");
    return machine;
  }
  static constexpr platform::ClassDescriptor kDescriptor{"VKStateMachine", &decode};

 private:
  // Made with the machine and never replaced, so machineState() is never null and gives the same
  // object each time.
  std::shared_ptr<FakeStateMachineState> state_ = std::make_shared<FakeStateMachineState>();
};

// Ties the archived class name to decode in the shared class table, so it belongs before any
// unarchiving of a machine.
inline void registerFakeStateMachineClass() { platform::ClassTable::shared().registerClass(FakeStateMachine::kDescriptor); }

// calls lists the method names in order, which lets a test check, say, that the path was set
// before a step was added. Arguments go to the fields of their own.
class FakeRecoveryManager : public VKRecoveryManagerInterface {
 public:
  // The scripted answer; migrating does not reset it, so asking again afterwards gives the same
  // result.
  bool needsMigration = false;
  std::vector<std::string> calls;
  std::optional<platform::UUID> migratedWith;
  std::optional<std::string> stepsPath;
  std::vector<std::shared_ptr<VKRecoveryStepInterface>> steps;

  void addRecoveryStep(const std::shared_ptr<VKRecoveryStepInterface>& step) override {
    calls.push_back("addRecoveryStep");
    steps.push_back(step);
  }
  bool shouldMigrateRecoveryManagerQS() override {
    calls.push_back("shouldMigrateRecoveryManagerQS");
    return needsMigration;
  }
  void setRecoveryStepsPath(const std::string& path) override {
    calls.push_back("setRecoveryStepsPath");
    stepsPath = path;
  }
  void migrateRecoveryManagerQSWithBTUUID(const platform::UUID& uuid) override {
    calls.push_back("migrateRecoveryManagerQSWithBTUUID");
    // Only the latest UUID is kept; calls shows how often migration ran.
    migratedWith = uuid;
  }
};

// A loader that hands out `manager` (or nothing) and records what it was asked.
class RecordingRecoveryManagerLoader {
 public:
  struct Request {
    std::string statePath;
    platform::UUID deviceID;
    std::string reasons;
  };
  // Valid while this object lives.
  VKRecoveryManagerInterface::Loader loader() {
    return [this](const std::string& path, const platform::UUID& id,
                  const std::string& reasons) -> std::shared_ptr<VKRecoveryManagerInterface> {
      std::lock_guard lock(mutex_);
      // Recorded even when no manager is handed out, so failed loads can be counted too.
      requests_.push_back({path, id, reasons});
      // Each load gives the same object, so what one load's user did to it is still there at the
      // next.
      return manager;
    };
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Null until a test sets it, which makes loads come back empty. Set it before the loader can
  // run, as the assignment itself is not locked.
  std::shared_ptr<FakeRecoveryManager> manager;

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

// A recovery step that only knows which initialiser made it and with what.
class FakeRecoveryStep : public VKRecoveryStepInterface {
 public:
  explicit FakeRecoveryStep(std::string text) : text(std::move(text)) {}
  std::string className() const override { return "FakeRecoveryStep"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override { coder.encodeString_forKey(text, "text"); }
  std::string text;  // "obliterate /path", "unpairBluetooth <UUID>", ...
};

// Makes FakeRecoverySteps.
class FakeRecoveryStepFactory : public VKRecoveryStepFactory {
 public:
  using Step = std::shared_ptr<VKRecoveryStepInterface>;
  // Each text is the method's name followed by its arguments, parted by single spaces:
  // obliterate("/a") gives "obliterate /a".
  Step obliterate(const std::string& path) override { return make("obliterate " + path); }
  Step resetNVRAM() override { return make("resetNVRAM"); }
  Step velmoraReset() override { return make("velmoraReset"); }
  Step unpairBluetooth(const platform::UUID& id) override { return make("unpairBluetooth " + id.string()); }
  Step mxrUnpair(const platform::UUID& id) override { return make("mxrUnpair " + id.string()); }
  Step mxrUnpairStartQS(const platform::UUID& id) override { return make("mxrUnpairStartQS " + id.string()); }
  Step remoteUnpair(const std::string& name, const platform::UUID& id) override {
    // The name comes before the ID, in the order of the parameters.
    return make("remoteUnpair " + name + " " + id.string());
  }
  Step deletePairingStore(const platform::UUID& id) override { return make("deletePairingStore " + id.string()); }

  // The texts of the steps a manager holds, in order.
  static std::vector<std::string> texts(const std::vector<std::shared_ptr<VKRecoveryStepInterface>>& steps) {
    std::vector<std::string> out;
    for (const auto& step : steps) {
      auto fake = std::dynamic_pointer_cast<FakeRecoveryStep>(step);
      // A step of another class shows up under its class name, so a real step among fakes is
      // visible in a comparison. Entries must not be null.
      out.push_back(fake ? fake->text : step->className());
    }
    return out;
  }

 private:
  static Step make(std::string text) { return std::make_shared<FakeRecoveryStep>(std::move(text)); }
};

// Keeps values by key in memory; a later value replaces the earlier one, and a key never set gives
// nullopt.
class FakeDataCollector : public VKDataCollectorInterface {
 public:
  std::optional<platform::Value> getValueForKey(const std::string& key) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional<platform::Value>(it->second);
  }
  void setValue_forKey(const platform::Value& value, const std::string& key) override {
    std::lock_guard lock(mutex_);
    values_[key] = value;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, platform::Value> values_;
};

// Installs its collector for as long as it lives and then puts back the one it replaced. Nested
// holders must end in reverse order, or an outer one's collector is left installed.
class ScopedFakeDataCollector {
 public:
  ScopedFakeDataCollector() : previous_(VKDataCollectorInterface::install(fake)) {}
  ~ScopedFakeDataCollector() { VKDataCollectorInterface::install(previous_); }
  // Must stay declared above previous_: members are initialised in declaration order, and
  // previous_'s initialiser already passes this pointer to install().
  std::shared_ptr<FakeDataCollector> fake = std::make_shared<FakeDataCollector>();

 private:
  std::shared_ptr<VKDataCollectorInterface> previous_;
};
