#pragma once

// The phone migrator as the daemon calls it: the operations the daemon's migration hooks,
// its launch and its peer link hand over. In the process EPPhoneMigrator stands behind it
// (VKDaemonPhoneMigrator::wrapping); tests put a recording fake in its place. Owned by the
// registry daemon queue, like the migrator.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"

class EPPhoneMigrator;
class EPSagaProgress;
class VKRecoveryManager;
class VKStateMachine;

class VKDaemonPhoneMigrator {
 public:
  using DataCompletion = std::function<void(const std::optional<platform::Data>&)>;
  using BoolCompletion = std::function<void(bool)>;
  using ErrorCompletion = std::function<void(const platform::ErrorRef&)>;

  virtual ~VKDaemonPhoneMigrator() = default;

  // The daemon's view of a real migrator.
  static std::shared_ptr<VKDaemonPhoneMigrator> wrapping(std::shared_ptr<EPPhoneMigrator> migrator);

  virtual void getMigrationPairingCharacteristicReadDataWithCompletion(DataCompletion completion) = 0;
  virtual void putMigrationChallengeCharacteristicWriteData_mxrServiceClassD_mxrServiceCloud_recoveryManager_stateMachine_completion(
      const platform::Data& data, const VKRemoteObjectClassDRef& classD, const VKRemoteObjectCloudRef& cloud,
      const std::shared_ptr<VKRecoveryManager>& recoveryManager, const std::shared_ptr<VKStateMachine>& stateMachine,
      BoolCompletion completion) = 0;
  virtual std::optional<std::string> lastMigrationRequestPhoneName() const = 0;
  virtual void setMigrationConsent_forDeviceID_completion(bool consent, const std::optional<platform::UUID>& pairingID,
                                                          ErrorCompletion completion) = 0;
  virtual void userCancelledMigration() = 0;
  virtual void setPasscode(const std::optional<std::string>& passcode) = 0;
  virtual void beginMigrationWithProgress_mxrServiceClassD_recoveryManager_stateMachine_withMXRService_completion(
      const std::shared_ptr<EPSagaProgress>& progress, const VKRemoteObjectClassDRef& classD,
      const std::shared_ptr<VKRecoveryManager>& recoveryManager, const std::shared_ptr<VKStateMachine>& stateMachine,
      const VKRemoteObjectCloudRef& cloud, ErrorCompletion completion) = 0;
  virtual bool resumeRollbackIfNeededWithMXRCloudService_mxrClassDService_recoveryManager(
      const VKRemoteObjectCloudRef& cloud, const VKRemoteObjectClassDRef& classD,
      const std::shared_ptr<VKRecoveryManager>& recoveryManager) = 0;
  virtual void mxrAccountPlusDeviceReceivedWithBTID(const platform::UUID& bluetoothID) = 0;
  virtual void propertiesReceived() = 0;
  virtual void propertiesSent() = 0;
  virtual void migrationCompletionRequestReceivedWithStatus(uint32_t status) = 0;
};
