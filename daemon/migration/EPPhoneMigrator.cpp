#include "daemon/migration/EPPhoneMigrator.h"

// Until the migrator's exchange and run are in, every request is answered at once: reads
// with no data, writes and begins refused, so no caller waits for ever.

struct EPPhoneMigrator::State {
  std::optional<std::string> passcode;
};

EPPhoneMigrator::EPPhoneMigrator() : state_(std::make_unique<State>()) {}
EPPhoneMigrator::~EPPhoneMigrator() = default;

std::shared_ptr<EPPhoneMigrator>
EPPhoneMigrator::initWithRegistry_keymaster_rootCommander_disconnector_unpairTriggerFile_unlockAssertionManager_updateLastUnpairReason_withQueue(
    const std::shared_ptr<VKRegistryServer>&, const std::shared_ptr<EPKeymaster>&,
    const std::shared_ptr<VKRootCommander>&, const std::shared_ptr<EPSetServiceDisconnection>&,
    const std::shared_ptr<VKCreateUnpairTriggerFile>&, const std::shared_ptr<EPUnlockAssertionManager>&,
    const std::shared_ptr<EPUpdateLastUnpairReason>&, const platform::DispatchQueueRef&) {
  return std::shared_ptr<EPPhoneMigrator>(new EPPhoneMigrator());
}

void EPPhoneMigrator::getMigrationPairingCharacteristicReadDataWithCompletion(DataCompletion completion) {
  if (completion) completion(std::nullopt);
}

void EPPhoneMigrator::
    putMigrationChallengeCharacteristicWriteData_mxrServiceClassD_mxrServiceCloud_recoveryManager_stateMachine_completion(
        const platform::Data&, const VKRemoteObjectClassDRef&, const VKRemoteObjectCloudRef&,
        const std::shared_ptr<VKRecoveryManager>&, const std::shared_ptr<VKStateMachine>&, BoolCompletion completion) {
  if (completion) completion(false);
}

std::optional<std::string> EPPhoneMigrator::lastMigrationRequestPhoneName() const { return std::nullopt; }

void EPPhoneMigrator::setMigrationConsent_forDeviceID_completion(bool, const std::optional<platform::UUID>&,
                                                                 ErrorCompletion completion) {
  if (completion) completion(nullptr);
}

void EPPhoneMigrator::userCancelledMigration() {}
void EPPhoneMigrator::hasMigrationConsentWithBlock(BoolCompletion block) {
  if (block) block(false);
}

void EPPhoneMigrator::beginMigrationWithProgress_mxrServiceClassD_recoveryManager_stateMachine_withMXRService_completion(
    const std::shared_ptr<EPSagaProgress>&, const VKRemoteObjectClassDRef&, const std::shared_ptr<VKRecoveryManager>&,
    const std::shared_ptr<VKStateMachine>&, const VKRemoteObjectCloudRef&, ErrorCompletion completion) {
  if (completion) completion(platform::Error::withDescription(kErrorDomain, 0, "Migration is not available"));
}

bool EPPhoneMigrator::resumeRollbackIfNeededWithMXRCloudService_mxrClassDService_recoveryManager(
    const VKRemoteObjectCloudRef&, const VKRemoteObjectClassDRef&, const std::shared_ptr<VKRecoveryManager>&) {
  return false;
}

bool EPPhoneMigrator::isBusy() const { return false; }
void EPPhoneMigrator::getMigratableDeviceIDsWithBlock(PairingIDsCompletion block) {
  if (block) block(std::nullopt);
}

std::shared_ptr<EPStaticServiceRegistry> EPPhoneMigrator::newServiceRegistryWithMXRCloudService_mxrClassDService_recoveryManager(
    const VKRemoteObjectCloudRef&, const VKRemoteObjectClassDRef&, const std::shared_ptr<VKRecoveryManager>&) {
  return nullptr;
}

void EPPhoneMigrator::setPasscode(const std::optional<std::string>& passcode) { state_->passcode = passcode; }
void EPPhoneMigrator::mxrAccountPlusDeviceReceivedWithBTID(const platform::UUID&) {}
void EPPhoneMigrator::propertiesReceived() {}
void EPPhoneMigrator::propertiesSent() {}
void EPPhoneMigrator::migrationCompletionRequestReceivedWithStatus(uint32_t) {}
void EPPhoneMigrator::pairingTransactionIsReadyToPair(const std::shared_ptr<EPTransaction>&) {}
void EPPhoneMigrator::clearPairingFlags() {}
void EPPhoneMigrator::notifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef&) {}
void EPPhoneMigrator::removeNotifyWhenMXRSuppliesAccountPlusDeviceWithBlock(const BlockRef&) {}
bool EPPhoneMigrator::getWatchMigrationCompletionStatusWithError(platform::ErrorRef*) { return false; }
void EPPhoneMigrator::phoneMigrationCommitted() {}
void EPPhoneMigrator::routingSlipRequestsArchiving(const std::shared_ptr<EPRoutingSlip>&) {}
void EPPhoneMigrator::routingSlip_entryDidCompleteTransaction(const std::shared_ptr<EPRoutingSlip>&,
                                                              const EPRoutingSlipEntryRef&) {}
void EPPhoneMigrator::routingSlip_entryDidCompleteRollback(const std::shared_ptr<EPRoutingSlip>&,
                                                           const EPRoutingSlipEntryRef&) {}
void EPPhoneMigrator::resourceAvailabilityDidChange(const EPResourceRef&) {}
void EPPhoneMigrator::generatorUpdatedKey(const std::shared_ptr<EPOOBKeyGenerator>&) {}
