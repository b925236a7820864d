/*
 * Declares the record that a pairing state machine shares with its states and its owner. The
 * committed state name drives the predicates and the compatibility state, and the failure setters
 * write into the owned pairing report. One group of fields goes through the archive, while the
 * rest lasts only as long as the object and returns to its defaults after decoding. The record
 * does no locking of its own, so its users have to stay on the registry daemon queue.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "daemon/foundation/VKStateMachineServices.h"
#include "daemon/statemachine/VKPairingReport.h"
#include "platform/runtime/archive.h"
#include "platform/runtime/data.h"
#include "platform/runtime/date.h"
#include "platform/runtime/uuid.h"

// A forward declaration is enough, because the record holds the delegate only through a weak
// pointer.
class VKStateMachineDelegate;

// Compatibility states shared across the daemon.
enum : uint16_t {
  // The numbers are spelled out because the state travels as a plain uint16_t; keep them fixed
  // when adding one.
  kVKCompatibilityStateNone = 0,
  kVKCompatibilityStateCheck = 1,
  kVKCompatibilityStateUpdate = 2,
  kVKCompatibilityStateConfigure = 3,
  kVKCompatibilityStateNormal = 4,
};

// The data record of one pairing state machine: the committed state, the device being
// paired, the pairing report of the attempt, and what the daemon and the pairing
// coordinator hand to the states. Lives on the registry daemon queue.
class VKStateMachineState : public platform::SecureCoding,
                            public VKStateMachineStateInterface,
                            public std::enable_shared_from_this<VKStateMachineState> {
 public:
  // className() and kDescriptor share this constant, so the name written to an archive and the
  // name registered for decoding agree.
  static constexpr const char* kClassName = "VKStateMachineState";

  VKStateMachineState();

  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  // Returns nullptr when the coder reports a failure; otherwise a complete new record.
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};
  // Registers this record and the pairing report with the archive's class table.
  static void registerArchivedClass();

  // Predicates on the last committed state.
  bool isOkayToStartOrRestartPairing() const;
  bool isPairing() const;
  bool shouldAllowConnectionDuringPairing() const;
  bool isPaired() const;
  bool isUnpaired() const;
  // Defined by exclusion, so an unlisted state name counts as busy. During finalizePairing this is
  // false although isPairing() is still true, because isPaired() already holds.
  bool isBusy() const { return !isPaired() && !isUnpaired(); }
  static uint16_t compatibilityStateWithStateName(const std::optional<std::string>& name);
  // Computed from the name at each call and not stored, so it cannot drift from the committed
  // state.
  uint16_t compatibilityState() const { return compatibilityStateWithStateName(_currentStateName); }

  // Failures reach the pairing report only through these; the first one wins.
  platform::ErrorRef pairingError() const override;
  // Ignored outside the pairing states, once a failure is recorded, or when the error is null; the
  // caller gets no sign of it.
  void setPairingError(const platform::ErrorRef& error) override;
  bool isPairingErrorSet() const;
  bool didPairingReportRecordAFailure() const;
  // Takes the client's full path or its bare process name; only the last component is used.
  void setPairingReportErrorForPairingClient_reason(const std::string& clientPath,
                                                   const std::string& reason);
  // Whether the client abort table knows the reason for that client's process.
  static bool isKnownPairingClientAbortReason(const std::string& clientPath, const std::string& reason);
  // The reason is optional and affects the subreason only for code 19.
  void setPairingReportErrorForRemoteError_withReason(uint64_t code,
                                                      const std::optional<std::string>& reason);
  void submitPairingReportWithPairingAttemptCounter_andSwitchCounter_andPairedDeviceCount_andWobbetHardware_andWobbetSerial_andBuildType_andEnclosureMaterial_shouldLogOnly(
      uint32_t, uint32_t, uint32_t, const std::string&, const std::string&, const std::string&,
      uint32_t, bool) {}

  std::string description() const;

  // Persisted fields.
  const std::optional<std::string>& currentStateName() const { return _currentStateName; }
  // Changes the predicates and compatibilityState() at once. Moving to "unpaired" before recording
  // a failure would lose the failure, because the setters above then return early. As with the
  // other persisted fields, the new value reaches an archive only when the record is next encoded.
  void setCurrentStateName(std::optional<std::string> v) { _currentStateName = std::move(v); }
  std::optional<platform::UUID> deviceID() const override { return _deviceID; }
  void setDeviceID(const std::optional<platform::UUID>& v) override { _deviceID = v; }
  std::optional<std::string> advertisedName() const override { return _advertisedName; }
  void setAdvertisedName(const std::optional<std::string>& v) override { _advertisedName = v; }
  bool isPairingVersionMismatched() const { return _isPairingVersionMismatched; }
  void setIsPairingVersionMismatched(bool v) { _isPairingVersionMismatched = v; }
  int32_t remotePairingVersion() const { return _remotePairingVersion; }
  void setRemotePairingVersion(int32_t v) { _remotePairingVersion = v; }
  bool isPairingClientProcessMonitoringDisabled() const { return _isPairingClientProcessMonitoringDisabled; }
  void setIsPairingClientProcessMonitoringDisabled(bool v) { _isPairingClientProcessMonitoringDisabled = v; }
  uint16_t wobbetCompatibilityState() const { return _wobbetCompatibilityState; }
  void setWobbetCompatibilityState(uint16_t v) { _wobbetCompatibilityState = v; }
  const std::optional<platform::Date>& lastCompatibilityDialogDisplayDate() const { return _lastCompatibilityDialogDisplayDate; }
  void setLastCompatibilityDialogDisplayDate(std::optional<platform::Date> v) { _lastCompatibilityDialogDisplayDate = v; }
  const std::optional<std::string>& pairingStartEventName() const { return _pairingStartEventName; }
  void setPairingStartEventName(const std::optional<std::string>& v) override { _pairingStartEventName = v; }
  // Points to the live report, not a snapshot, and is never null: the constructor makes one and
  // decode() replaces it only with another.
  const VKPairingReportRef& pairingReport() const { return _pairingReport; }
  std::shared_ptr<VKPairingReportInterface> pairingReportInterface() const override { return _pairingReport; }
  const std::optional<std::string>& remoteDeviceBuild() const { return _remoteDeviceBuild; }
  void setRemoteDeviceBuild(std::optional<std::string> v) { _remoteDeviceBuild = std::move(v); }
  const std::optional<std::string>& screenName() const { return _screenName; }
  void setScreenName(std::optional<std::string> v) { _screenName = std::move(v); }
  const std::optional<platform::Date>& pairingStartTime() const { return _pairingStartTime; }
  void setPairingStartTime(std::optional<platform::Date> v) { _pairingStartTime = v; }

  // Transient fields.
  std::shared_ptr<VKStateMachineDelegate> delegate() const { return _delegate.lock(); }
  // Does not keep the delegate alive; delegate() gives null once its owner has released it, so
  // callers have to check.
  void setDelegate(const std::shared_ptr<VKStateMachineDelegate>& d) { _delegate = d; }
  // Present until the machine starts.
  std::optional<std::deque<std::string>>& startupEventQueue() { return _startupEventQueue; }

  // None of the public fields from here on is archived. The optionals separate "nothing received"
  // from a real value, which matters for a passcode, where 0 could be valid.
  std::optional<int64_t> bluetoothPairRequestPasscode;
  int32_t bluetoothPairRequestPairingType = 0;
  std::optional<platform::UUID> bluetoothPairRequestDeviceID;
  std::optional<platform::UUID> bluetoothPairCompleteEventDeviceID;
  std::optional<platform::UUID> bluetoothAlreadyPairedPairingID;
  std::optional<platform::UUID> bluetoothAlreadyPairedBluetoothID;
  std::optional<platform::UUID> qlnPasscodeResponseDeviceID;
  std::optional<int64_t> qlnPasscodeResponsePasscode;
  std::optional<std::string> qlnPairRequestAdvertisedName;
  std::optional<platform::UUID> qlnPairRequestDeviceID;
  bool isBluetoothOn = false;
  // Separate from wobbetCompatibilityState(), which is archived; this one is back at 0, the None
  // state, after decoding.
  uint16_t lastReceivedCompatibilityState = 0;
  // Starts below zero, so the initial value differs from a count of 0.
  int64_t mxrDisconnectCounter = -1;

  bool isBluetoothPairComplete() const override { return _isBluetoothPairComplete; }
  // This flag and the two after it start false in each new or decoded record, so progress noted
  // before an archive has to be established again.
  void setIsBluetoothPairComplete(bool v) override { _isBluetoothPairComplete = v; }
  bool MXRAccountAndDevicePresent() const override { return _MXRAccountAndDevicePresent; }
  void setMXRAccountAndDevicePresent(bool v) override { _MXRAccountAndDevicePresent = v; }
  bool isInitialPropertiesReceived() const override { return _isInitialPropertiesReceived; }
  void setIsInitialPropertiesReceived(bool v) override { _isInitialPropertiesReceived = v; }
  // Secrets of the pairing in progress: never logged, never archived.
  std::optional<platform::Data> operationOOBKey() const override { return _operationOOBKey; }
  void setOperationOOBKey(const std::optional<platform::Data>& v) override { _operationOOBKey = v; }
  std::optional<uint32_t> operationPasscode() const override { return _operationPasscode; }
  // Passing nullopt clears the passcode; the record never clears it by itself.
  void setOperationPasscode(const std::optional<uint32_t>& v) override { _operationPasscode = v; }

 private:
  // Absent until a state is committed, which the predicates read as unpaired.
  std::optional<std::string> _currentStateName;
  std::optional<platform::UUID> _deviceID;
  std::optional<std::string> _advertisedName;
  bool _isPairingVersionMismatched = false;
  int32_t _remotePairingVersion = 0;
  bool _isPairingClientProcessMonitoringDisabled = false;
  // Holds 16 bits here but is archived as a 32-bit integer.
  uint16_t _wobbetCompatibilityState = 0;
  std::optional<platform::Date> _lastCompatibilityDialogDisplayDate;
  std::optional<std::string> _pairingStartEventName;
  // Must stay non-null, since the failure methods and the predicates on it dereference it
  // directly.
  VKPairingReportRef _pairingReport;
  std::optional<std::string> _remoteDeviceBuild;
  std::optional<std::string> _screenName;
  std::optional<platform::Date> _pairingStartTime;

  bool _isBluetoothPairComplete = false;
  bool _MXRAccountAndDevicePresent = false;
  bool _isInitialPropertiesReceived = false;
  // Dropped when the record is archived, so a restored pairing has no key until one is set again.
  std::optional<platform::Data> _operationOOBKey;
  std::optional<uint32_t> _operationPasscode;

  // Weak, so the record does not extend the life of its delegate.
  std::weak_ptr<VKStateMachineDelegate> _delegate;
  // An empty queue and nullopt differ: the first still stands for a machine that has not started,
  // the second for one that has. Decoding creates a new empty queue, so events queued before
  // archiving are not carried over.
  std::optional<std::deque<std::string>> _startupEventQueue;
};

using VKStateMachineStateRef = std::shared_ptr<VKStateMachineState>;
