#pragma once

// The daemon's and the migrator's hooks that the saga steps reach through the service
// registry, as the small protocols the steps need, and the names they are found under.
// The daemon and the phone migrator implement these and register them under the
// protocol type (lookups match the registered type exactly).
//
//   "EPSagaServiceNameVKStateMachine"            VKStateMachine
//   "VKRecoveryManager"                          VKRecoveryManager
//   "VKRemoteObjectClassD"                       VKRemoteObjectClassD
//   "VKRemoteObjectCloud"                        VKRemoteObjectCloud
//   "EPPhoneMigrator"                            EPPhoneMigrationCommitting
//   "EPSagaServiceNameVKCreateUnpairTriggerFile" VKCreateUnpairTriggerFile
//   "EPSagaServiceNameSetServiceDisconnection"   EPSetServiceDisconnection
//   "EPSagaServiceNameMXRAccountPlusDeviceNotifier"
//                                                EPRegisterMXRAccountPlusDeviceNotificationRequest
//   "com.orvix.veskregistry.saga._EPSagaServiceNameEPSagaTransactionPairingIsReadyToPair"
//                                                EPSagaTransactionPairingIsReadyToPair

#include <functional>
#include <memory>

#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"

namespace EPSagaStepServiceName {
inline constexpr const char* kStateMachine = "EPSagaServiceNameVKStateMachine";
inline constexpr const char* kRecoveryManager = "VKRecoveryManager";
inline constexpr const char* kRemoteObjectClassD = "VKRemoteObjectClassD";
inline constexpr const char* kRemoteObjectCloud = "VKRemoteObjectCloud";
inline constexpr const char* kPhoneMigrator = "EPPhoneMigrator";
inline constexpr const char* kCreateUnpairTriggerFile = "EPSagaServiceNameVKCreateUnpairTriggerFile";
inline constexpr const char* kSetServiceDisconnection = "EPSagaServiceNameSetServiceDisconnection";
inline constexpr const char* kMXRAccountPlusDeviceNotifier = "EPSagaServiceNameMXRAccountPlusDeviceNotifier";
inline constexpr const char* kPairingIsReadyToPair =
    "com.orvix.veskregistry.saga._EPSagaServiceNameEPSagaTransactionPairingIsReadyToPair";
}  // namespace EPSagaStepServiceName

class EPTransaction;

// Told by the Bluetooth pairing step once the watch can take the new phone's pairing, so the
// phone's pending challenge writes can be confirmed.
class EPSagaTransactionPairingIsReadyToPair {
 public:
  virtual ~EPSagaTransactionPairingIsReadyToPair() = default;
  virtual void pairingTransactionIsReadyToPair(const std::shared_ptr<EPTransaction>& step) = 0;
};

// The phone migrator as the busy check sees it.
class EPPhoneMigrationCommitting {
 public:
  virtual ~EPPhoneMigrationCommitting() = default;
  // Clears the stored migration consent.
  virtual void phoneMigrationCommitted() = 0;
};

// The daemon's writer of the unpair trigger file.
class VKCreateUnpairTriggerFile {
 public:
  virtual ~VKCreateUnpairTriggerFile() = default;
  // YES writes the trigger file, NO deletes the trigger-file directory.
  virtual void createUnpairTriggerFile(bool create) = 0;
  virtual bool unpairTriggerFileDoesNotExist() = 0;
};

// The daemon's switch of its messaging endpoints.
class EPSetServiceDisconnection {
 public:
  virtual ~EPSetServiceDisconnection() = default;
  virtual void setServiceDisconnectionWithBool(bool disconnect) = 0;
};

// The migrator's report that the messaging service has supplied an account and a device
// for a Bluetooth identifier.
class EPRegisterMXRAccountPlusDeviceNotificationRequest {
 public:
  using Block = std::function<void(const platform::UUID& bluetoothID)>;
  using BlockRef = std::shared_ptr<Block>;

  virtual ~EPRegisterMXRAccountPlusDeviceNotificationRequest() = default;
  virtual void clearPairingFlags() = 0;
  // The block may be called at once, inside this call. Blocks are told apart by identity.
  virtual void notifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef& block) = 0;
  virtual void removeNotifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef& block) = 0;
};

// Tells whether the peer has reported the watch migration complete. No service of this
// kind is registered by the migration saga; a step without one never completes early.
class EPSagaTransactionWaitForWatchCompletionService {
 public:
  static constexpr const char* kServiceName = "EPSagaServiceNameWaitForWatchCompletion";
  virtual ~EPSagaTransactionWaitForWatchCompletionService() = default;
  // True once the peer has answered; *error is the peer's failure, if any.
  virtual bool getWatchMigrationCompletionStatusWithError(platform::ErrorRef* error) = 0;
};
