#pragma once

// What the lower subsystems need of the pairing state machine and recovery: the state
// machine of a device slot and the state of its pairing attempt, the recovery manager
// with its steps, and the shared data collector. daemon/statemachine implements these; tests use
// testing/FakeStateMachineServices.h. Class-level operations reach what that subsystem
// installs; until then they find nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/archive.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

class VKStateMachineInterface;

class VKPairingReportInterface {
 public:
  virtual ~VKPairingReportInterface() = default;
  // 1 out-of-band key, 2 passcode.
  virtual void setPairingType(uint32_t type) = 0;
};

// The state of the current pairing attempt.
class VKStateMachineStateInterface {
 public:
  virtual ~VKStateMachineStateInterface() = default;
  virtual std::optional<platform::UUID> deviceID() const = 0;
  virtual void setDeviceID(const std::optional<platform::UUID>& deviceID) = 0;
  virtual std::optional<std::string> advertisedName() const = 0;
  virtual void setAdvertisedName(const std::optional<std::string>& name) = 0;
  // Not persisted.
  virtual std::optional<platform::Data> operationOOBKey() const = 0;
  virtual void setOperationOOBKey(const std::optional<platform::Data>& key) = 0;
  virtual std::optional<uint32_t> operationPasscode() const = 0;
  virtual void setOperationPasscode(const std::optional<uint32_t>& passcode) = 0;
  // Recorded in the pairing report only in a pairing state with no error yet.
  virtual platform::ErrorRef pairingError() const = 0;
  virtual void setPairingError(const platform::ErrorRef& error) = 0;
  virtual bool isBluetoothPairComplete() const = 0;
  virtual void setIsBluetoothPairComplete(bool complete) = 0;
  virtual bool MXRAccountAndDevicePresent() const = 0;
  virtual void setMXRAccountAndDevicePresent(bool present) = 0;
  virtual bool isInitialPropertiesReceived() const = 0;
  virtual void setIsInitialPropertiesReceived(bool received) = 0;
  virtual void setPairingStartEventName(const std::optional<std::string>& name) = 0;
  virtual std::shared_ptr<VKPairingReportInterface> pairingReportInterface() const = 0;
};

class VKStateMachinePuppetDelegate {
 public:
  virtual ~VKStateMachinePuppetDelegate() = default;
  virtual std::string className() const { return "VKStateMachinePuppetDelegate"; }
  virtual void stateMachine_didReceiveEvent(const std::shared_ptr<VKStateMachineInterface>& machine,
                                            const std::string& event) = 0;
};

// The pairing state machine of one device slot; archived as a whole with secure coding
// under the class name "VKStateMachine", whose descriptor the implementation registers.
class VKStateMachineInterface : public platform::SecureCoding {
 public:
  static constexpr const char* kClassName = "VKStateMachine";
  std::string className() const override { return kClassName; }

  virtual std::shared_ptr<VKStateMachineStateInterface> machineState() const = 0;
  // Sets the state without entry or exit actions when the name differs, and sends every
  // later event to the puppet delegate instead.
  virtual void setPuppetState_withDelegate(const std::string& stateName,
                                           const std::shared_ptr<VKStateMachinePuppetDelegate>& delegate) = 0;
  virtual void exitPuppetModeWithEvent(const std::string& event) = 0;
};

// One undoable stage of a pairing attempt.
class VKRecoveryStepInterface : public platform::SecureCoding {};

// The recovery steps' initialisers; the daemon core hands the real one to the layers
// that add steps.
class VKRecoveryStepFactory {
 public:
  virtual ~VKRecoveryStepFactory() = default;

  virtual std::shared_ptr<VKRecoveryStepInterface> obliterate(const std::string& registryStatePath) = 0;
  virtual std::shared_ptr<VKRecoveryStepInterface> resetNVRAM() = 0;
  virtual std::shared_ptr<VKRecoveryStepInterface> velmoraReset() = 0;
  virtual std::shared_ptr<VKRecoveryStepInterface> unpairBluetooth(const platform::UUID& pairedBluetoothDeviceID) = 0;
  virtual std::shared_ptr<VKRecoveryStepInterface> mxrUnpair(const platform::UUID& pairedBluetoothDeviceID) = 0;
  virtual std::shared_ptr<VKRecoveryStepInterface> mxrUnpairStartQS(const platform::UUID& pairedBluetoothDeviceID) = 0;
  virtual std::shared_ptr<VKRecoveryStepInterface> remoteUnpair(const std::string& advertisedName,
                                                       const platform::UUID& pairedBluetoothDeviceID) = 0;
  virtual std::shared_ptr<VKRecoveryStepInterface> deletePairingStore(const platform::UUID& pairedVKDeviceID) = 0;
};

class VKRecoveryManagerInterface {
 public:
  // The manager archived at the path, with its device ID set to the given one (a fresh
  // one when there is none); the daemon core hands the real loader to whoever needs it.
  using Loader = std::function<std::shared_ptr<VKRecoveryManagerInterface>(
      const std::string& statePath, const platform::UUID& deviceID, const std::string& reasons)>;

  virtual ~VKRecoveryManagerInterface() = default;

  // Synchronous on the manager's own queue: never call these from it.
  virtual void addRecoveryStep(const std::shared_ptr<VKRecoveryStepInterface>& step) = 0;
  // Steps that guard the same coming action: a manager that saves may save them once.
  virtual void addRecoverySteps(const std::vector<std::shared_ptr<VKRecoveryStepInterface>>& steps) {
    for (const auto& step : steps)
      if (step) addRecoveryStep(step);
  }
  virtual bool shouldMigrateRecoveryManagerQS() = 0;
  virtual void setRecoveryStepsPath(const std::string& path) = 0;
  virtual void migrateRecoveryManagerQSWithBTUUID(const platform::UUID& bluetoothUUID) = 0;
};

// Named values shared across the daemon. Nothing in the system makes it, so
// sharedInstance() is nullptr unless one is installed.
class VKDataCollectorInterface {
 public:
  virtual ~VKDataCollectorInterface() = default;
  static std::shared_ptr<VKDataCollectorInterface> sharedInstance();
  static std::shared_ptr<VKDataCollectorInterface> install(std::shared_ptr<VKDataCollectorInterface> collector);
  static platform::Slot<VKDataCollectorInterface>& slot();

  virtual std::optional<platform::Value> getValueForKey(const std::string& key) = 0;
  virtual void setValue_forKey(const platform::Value& value, const std::string& key) = 0;
};
