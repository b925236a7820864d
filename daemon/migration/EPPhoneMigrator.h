#pragma once

// The watch's side of moving it from its old phone to a new one: the key and challenge
// exchange over the migration characteristics, the user's consent, the run of the migration
// saga, its completion, the erase decision on failure and the rollback of a run left
// unfinished. One migrator per process, made after the first unlock since boot. Owned by the
// registry daemon queue: every public entry runs there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPOOBKeyGenerator.h"
#include "daemon/bluetooth/EPResource.h"
#include "daemon/migration/EPRoutingSlip.h"
#include "daemon/migration/EPSagaServiceOOBStash.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPSagaTransactionGetPasscodePasscode.h"
#include "daemon/migration/EPServiceRegistry.h"
#include "daemon/statemachine/VKStateMachineFacilities.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"

class EPKeymaster;
class EPUnlockAssertionManager;
class VKRecoveryManager;
class VKRegistryServer;
class VKRootCommander;
class VKStateMachine;

// The daemon's recorder of the reason of the last unpair.
class EPUpdateLastUnpairReason {
 public:
  virtual ~EPUpdateLastUnpairReason() = default;
  virtual void updateLastUnpairReason(uint32_t reason) = 0;
};

class EPPhoneMigrator : public std::enable_shared_from_this<EPPhoneMigrator>,
                        public EPRoutingSlipDelegate,
                        public EPResourceOwnerDelegate,
                        public EPOOBKeyGeneratorDelegate,
                        public EPSagaTransactionPairingIsReadyToPair,
                        public EPRegisterMXRAccountPlusDeviceNotificationRequest,
                        public EPSagaTransactionWaitForWatchCompletionService,
                        public EPPhoneMigrationCommitting {
 public:
  static constexpr const char* kErrorDomain = "com.orvix.EPPhoneMigrator";
  static constexpr int64_t kErrorMigrationInProgress = 111;
  static constexpr const char* kSagaErrorDomain = "com.orvix.veskregistry.saga.migrator";
  static constexpr int64_t kErrorMigrationInterrupted = 0;
  static constexpr const char* kCompletionErrorDomain =
      "com.orvix.veskregistry.saga.EPSagaTransactionWaitForWatchCompletionErrorDomain";
  static constexpr const char* kCompletionNotification = "EPSagaTransactionMigrationCompletionRequestNotification";
  static constexpr const char* kPowerActivityName = "migrationSaga";
  static constexpr const char* kKeymasterServiceName = "com.orvix.veskregistry.saga.EPMigrationKeymaster";
  static constexpr const char* kKeyTimerServiceIdentifier = "com.orvix.veskregistry.migrationkey";
  static constexpr double kKeyWindowSeconds = 180;
  static constexpr const char* kConsentRequestTimerServiceIdentifier = "com.orvix.veskregistry.migrationConsentRequest";
  static constexpr const char* kConsentLockInTimerServiceIdentifier = "com.orvix.veskregistry.migrationConsent";
  static constexpr double kConsentRequestSeconds = 60;
  static constexpr double kConsentLockInSeconds = 60;
  static constexpr double kConsentValiditySeconds = 86400;
  static constexpr double kEraseDelaySeconds = 10;
  static constexpr size_t kChallengeLength = 32;

  using DataCompletion = std::function<void(const std::optional<platform::Data>&)>;
  using BoolCompletion = std::function<void(bool)>;
  using ErrorCompletion = std::function<void(const platform::ErrorRef&)>;
  using PairingIDsCompletion = std::function<void(const std::optional<std::vector<platform::UUID>>&)>;

  // Registers the "migrationSaga" power-activity group, revokes any stored consent and
  // observes consent changes of the registry's devices. The facilities go to every saga's
  // steps with its service registry; the state machine's go to the erase a rollback that
  // leaves nothing paired ends with.
  static std::shared_ptr<EPPhoneMigrator> initWithRegistry_keymaster_rootCommander_disconnector_unpairTriggerFile_unlockAssertionManager_updateLastUnpairReason_withQueue_facilities_stateMachineFacilities(
      const std::shared_ptr<VKRegistryServer>& registry, const std::shared_ptr<EPKeymaster>& keymaster,
      const std::shared_ptr<VKRootCommander>& rootCommander,
      const std::shared_ptr<EPSetServiceDisconnection>& disconnector,
      const std::shared_ptr<VKCreateUnpairTriggerFile>& unpairTriggerFile,
      const std::shared_ptr<EPUnlockAssertionManager>& unlockAssertionManager,
      const std::shared_ptr<EPUpdateLastUnpairReason>& updateLastUnpairReason,
      const platform::DispatchQueueRef& queue, const VKMigrationFacilities& facilities,
      const VKStateMachineFacilities& stateMachineFacilities);

  ~EPPhoneMigrator() override;

  // The key and challenge exchange.
  void getMigrationPairingCharacteristicReadDataWithCompletion(DataCompletion completion);
  void putMigrationChallengeCharacteristicWriteData_mxrServiceClassD_mxrServiceCloud_recoveryManager_stateMachine_completion(
      const platform::Data& data, const VKRemoteObjectClassDRef& classD, const VKRemoteObjectCloudRef& cloud,
      const std::shared_ptr<VKRecoveryManager>& recoveryManager, const std::shared_ptr<VKStateMachine>& stateMachine,
      BoolCompletion completion);
  std::optional<std::string> lastMigrationRequestPhoneName() const;

  // Consent.
  void setMigrationConsent_forDeviceID_completion(bool consent, const std::optional<platform::UUID>& pairingID,
                                                  ErrorCompletion completion);
  void userCancelledMigration();
  void hasMigrationConsentWithBlock(BoolCompletion block);

  // The run.
  void beginMigrationWithProgress_mxrServiceClassD_recoveryManager_stateMachine_withMXRService_completion(
      const std::shared_ptr<EPSagaProgress>& progress, const VKRemoteObjectClassDRef& classD,
      const std::shared_ptr<VKRecoveryManager>& recoveryManager, const std::shared_ptr<VKStateMachine>& stateMachine,
      const VKRemoteObjectCloudRef& cloud, ErrorCompletion completion);
  // YES when an archived slip was left in process and now rolls back.
  bool resumeRollbackIfNeededWithMXRCloudService_mxrClassDService_recoveryManager(
      const VKRemoteObjectCloudRef& cloud, const VKRemoteObjectClassDRef& classD,
      const std::shared_ptr<VKRecoveryManager>& recoveryManager);
  bool isBusy() const;
  void getMigratableDeviceIDsWithBlock(PairingIDsCompletion block);
  std::shared_ptr<EPStaticServiceRegistry> newServiceRegistryWithMXRCloudService_mxrClassDService_recoveryManager(
      const VKRemoteObjectCloudRef& cloud, const VKRemoteObjectClassDRef& classD,
      const std::shared_ptr<VKRecoveryManager>& recoveryManager);

  // What the saga's entries are built from, read from the active device at the start.
  struct MigrationSagaInputs {
    std::optional<platform::UUID> pairingID;
    std::optional<platform::UUID> oldBluetoothID;
    std::optional<std::string> cloudIdentifier;
    std::optional<std::string> advertisedName;
  };
  // The 21 entries of the migration saga, in the order they run.
  static std::vector<EPRoutingSlipEntryRef> migrationSagaEntries(const MigrationSagaInputs& inputs);
  // Replaces the entries the next begin runs (tests run scripted steps under the real names).
  using SagaEntriesBuilder = std::function<std::vector<EPRoutingSlipEntryRef>(const MigrationSagaInputs&)>;
  void setSagaEntriesBuilderForTesting(SagaEntriesBuilder builder);
  // The first error of the last entry, in forward order, that holds any.
  static platform::ErrorRef getLastFirstError(const EPRoutingSlipRef& slip);

  // The passcode of the client's begin request; memory only, never logged.
  void setPasscode(const std::optional<std::string>& passcode);
  bool hasPasscode() const;
  const std::shared_ptr<EPSagaServiceOOBStash>& oobKeyStash() const;

  // Milestones fed by the daemon.
  void mxrAccountPlusDeviceReceivedWithBTID(const platform::UUID& bluetoothID);
  void propertiesReceived();
  void propertiesSent();
  // The phone's completion report; only the first of the process counts.
  void migrationCompletionRequestReceivedWithStatus(uint32_t status);

  // EPSagaTransactionPairingIsReadyToPair
  void pairingTransactionIsReadyToPair(const std::shared_ptr<EPTransaction>& step) override;
  // EPRegisterMXRAccountPlusDeviceNotificationRequest
  void clearPairingFlags() override;
  void notifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef& block) override;
  void removeNotifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef& block) override;
  // EPSagaTransactionWaitForWatchCompletionService
  bool getWatchMigrationCompletionStatusWithError(platform::ErrorRef* error) override;
  // EPPhoneMigrationCommitting
  void phoneMigrationCommitted() override;
  // EPRoutingSlipDelegate
  void routingSlipRequestsArchiving(const std::shared_ptr<EPRoutingSlip>& slip) override;
  void routingSlip_entryDidCompleteTransaction(const std::shared_ptr<EPRoutingSlip>& slip,
                                               const EPRoutingSlipEntryRef& entry) override;
  void routingSlip_entryDidCompleteRollback(const std::shared_ptr<EPRoutingSlip>& slip,
                                            const EPRoutingSlipEntryRef& entry) override;
  // EPResourceOwnerDelegate
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  // EPOOBKeyGeneratorDelegate
  void generatorUpdatedKey(const std::shared_ptr<EPOOBKeyGenerator>& generator) override;

  std::string className() const override { return "EPPhoneMigrator"; }

 private:
  EPPhoneMigrator();
  std::shared_ptr<EPPhoneMigrator> self() { return shared_from_this(); }
  bool migrationRunning() const;
  // The exchange.
  void update();
  void updateExchange();
  void updateAccountPlusDevice();
  void keyTimerTimeout();
  void wipeCharacteristicHandlers();
  void challengeMatched(std::string phoneName, BoolCompletion completion, const VKRemoteObjectClassDRef& classD,
                        const VKRemoteObjectCloudRef& cloud, const std::shared_ptr<VKRecoveryManager>& recoveryManager,
                        const std::shared_ptr<VKStateMachine>& stateMachine);
  void failChallengeWrites();
  void confirmChallengeWrites();
  void respondToChallengeWritesWithSuccess(bool success);
  // Consent.
  void requestMigrationConsent();
  void revokeMigrationConsent();
  void beginMigrationAfterConsent();
  void consentGrantObserved();
  void _startMigrationConsentRequestTimer();
  void _clearMigrationConsentRequestTimer();
  void _resetMigrationConsentLockInTimer();
  void _migrationConsentRequestExpired();
  void _migrationConsentExpired();
  // The run.
  void startSaga(const MigrationSagaInputs& inputs, const std::shared_ptr<EPSagaProgress>& progress,
                 const VKRemoteObjectClassDRef& classD, const std::shared_ptr<VKRecoveryManager>& recoveryManager,
                 const VKRemoteObjectCloudRef& cloud);
  void finishMigration(const EPRoutingSlipRef& slip);
  void eraseIfNothingIsPaired();
  void endRun();

  struct State;
  std::unique_ptr<State> state_;
};
