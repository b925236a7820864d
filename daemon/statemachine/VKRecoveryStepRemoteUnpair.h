#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "platform/mxr/mxr.h"

// Tells the paired phone over the base messaging service that this watch will unpair,
// and waits for its answer; when the phone asked for the unpair itself, answers that
// request instead and waits for the send's acknowledgement. The daemon's own endpoints
// are gone by the time it runs, so it opens a service object of its own.
// Reached from more than one queue (its owner's, the recovery operation that runs it, the
// global queues its completions come on), so its lock stays.
class VKRecoveryStepRemoteUnpair : public VKRecoveryStep, public platform::mxr::ServiceDelegate {
 public:
  static constexpr const char* kClassName = "VKRecoveryStepRemoteUnpair";
  static constexpr double kTimeoutSeconds = 20;
  static constexpr double kAcknowledgedResponseGraceSeconds = 20;
  static constexpr uint32_t kNoPairingErrorCode = 0xFFFFFFFFu;
  static constexpr uint16_t kWillUnpairMessageType = 1;
  static constexpr int32_t kMessagePriority = 300;
  static constexpr const char* kCheckTrafficClass = "com.orvix.mxr.trafficclass.veskregistry.check";

  VKRecoveryStepRemoteUnpair() = default;  // init: no code
  static std::shared_ptr<VKRecoveryStepRemoteUnpair> init() { return std::make_shared<VKRecoveryStepRemoteUnpair>(); }
  static std::shared_ptr<VKRecoveryStepRemoteUnpair> initWithAdvertisedName_andPairedBluetoothDeviceID(
      const std::string& advertisedName, const platform::UUID& bluetoothID);

  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

  bool isEqual(const VKRecoveryStep& other) const override;
  size_t hash() const;
  std::string description() const override;

  // Set by the daemon from its own queue.
  void setPairingErrorCode(uint32_t code);
  void setAbortReason(const std::optional<std::string>& reason);
  void setRemoteUnpairRequestID(const std::optional<platform::UUID>& requestID);
  void clear();
  uint32_t pairingErrorCode() const;
  std::optional<std::string> pairingAbortReason() const;
  std::optional<platform::UUID> remoteUnpairRequestID() const;

  std::optional<platform::UUID> deviceID() const;
  void setDeviceID(const std::optional<platform::UUID>& deviceID);
  std::string advertisedName() const;
  void setAdvertisedName(const std::string& name);
  bool wasNotPaired() const;
  bool alreadySentMessage() const;
  void setAlreadySentMessage(bool sent);
  bool finishedInit() const;
  void setFinishedInit(bool finished);

  double start(const std::shared_ptr<VKRecoveryManagerStepDelegate>& operation) override;
  bool implements_invalidate() const override { return true; }
  void invalidate() override;
  bool implements_timeoutHandler() const override { return true; }
  void timeoutHandler() override { _failedToGetUnpairAcknowledgement(); }
  bool implements_migrateWithDictionary() const override { return true; }
  Migration migrateWithDictionary(const platform::Value::Dictionary& parameters) override;
  bool implements_dependencies() const override { return true; }
  std::vector<std::string> dependencies() const override;

  // Messaging-service reports, on the step's queue.
  void service_activeAccountsChanged(const platform::mxr::ServiceRef& service,
                                     const std::vector<platform::mxr::AccountRef>& accounts) override;
  void service_devicesChanged(const platform::mxr::ServiceRef& service,
                              const std::vector<platform::mxr::DeviceRef>& devices) override;
  void service_connectedDevicesChanged(const platform::mxr::ServiceRef& service,
                                       const std::vector<platform::mxr::DeviceRef>& devices) override;
  void service_didSwitchActivePairedDevice_acknowledgementBlock(const platform::mxr::ServiceRef& service,
                                                                const platform::mxr::DeviceRef& device,
                                                                std::function<void()> acknowledgement) override;
  void service_account_identifier_didSendWithSuccess_error(const platform::mxr::ServiceRef& service,
                                                           const platform::mxr::AccountRef& account,
                                                           const std::string& identifier, bool success,
                                                           const platform::ErrorRef& error) override;

  void _setUpMXRAndSendMessageWithAccounts_andDevices(const std::vector<platform::mxr::AccountRef>& accounts,
                                                      const std::vector<platform::mxr::DeviceRef>& devices);
  void _sendMessageWithDevice(const platform::mxr::DeviceRef& device);
  void _sendMessageResponseWithDevice(const platform::mxr::DeviceRef& device);
  void _handleWillUnpairResponse(const platform::mxr::ProtobufEnvelopeRef& message);
  void _failedToGetUnpairAcknowledgement() {}

 private:
  std::shared_ptr<VKRecoveryStepRemoteUnpair> self();
  void reportFinished();
  std::optional<std::string> sentMessageID() const;
  void setSentMessageID(const std::optional<std::string>& identifier);
  void allowCheckTrafficOnly(const platform::mxr::DeviceRef& device);

  // Persisted.
  mutable std::mutex _fieldsMutex;  // name and id: set by their owner, read from the step's queues
  std::string _advertisedName;
  std::optional<platform::UUID> _deviceID;
  bool _wasNotPaired = false;
  mutable std::mutex _lock;  // code, reason, request id; and the run-time send state
  uint32_t _pairingErrorCode = kNoPairingErrorCode;
  std::optional<std::string> _pairingAbortReason;
  std::optional<platform::UUID> _remoteUnpairRequestID;

  // Run-time.
  VKRecoveryStepOperationLink _recoveryManager;
  platform::DispatchQueueRef _queue;
  platform::mxr::ServiceRef _mxrService;
  std::optional<std::string> _sentMessageID;
  bool _alreadySentMessage = false;
  bool _finishedInit = false;
};
