#pragma once

// The phone migrator's fields, shared by its source files. Touched on the migrator's queue
// only (the registry daemon queue).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPKey.h"
#include "daemon/bluetooth/EPKeymaster.h"
#include "daemon/bluetooth/EPOOBKeyGenerator.h"
#include "daemon/bluetooth/EPUnlockAssertionManager.h"
#include "daemon/bluetooth/EPVeskRegistryStatusCodeElection.h"
#include "daemon/foundation/VKPowerAssertion.h"
#include "daemon/foundation/VKRootCommander.h"
#include "daemon/migration/EPPhoneMigrator.h"
#include "daemon/migration/EPSagaServiceOOBStash.h"
#include "daemon/migration/EPSagaTransactionGetPasscodePasscode.h"
#include "daemon/statemachine/VKRecoveryManager.h"
#include "daemon/statemachine/VKStateMachine.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "platform/dispatch/persistent_timer.h"
#include "platform/dispatch/sequence_checker.h"

struct EPPhoneMigrator::State {
  std::shared_ptr<VKRegistryServer> registry;
  std::shared_ptr<EPKeymaster> keymaster;
  VKMigrationFacilities facilities;
  VKStateMachineFacilities stateMachineFacilities;
  std::shared_ptr<VKRootCommander> rootCommander;
  platform::DispatchQueueRef queue;
  std::shared_ptr<EPSetServiceDisconnection> disconnector;
  std::shared_ptr<VKCreateUnpairTriggerFile> unpairTrigger;
  std::shared_ptr<EPUnlockAssertionManager> unlockManager;
  std::shared_ptr<EPUpdateLastUnpairReason> updateLastUnpairReason;
  std::shared_ptr<EPSagaServiceOOBStash> oobKeyStash;
  std::optional<VKRegistryServer::ObserverToken> consentObserver;
  platform::SequenceChecker sequence{"EPPhoneMigrator", nullptr};

  // The read window.
  std::shared_ptr<platform::PersistentTimer> keyTimer;
  std::shared_ptr<EPKey> sharedKey;
  std::shared_ptr<EPOOBKeyGenerator> oobKeyGenerator;
  std::optional<platform::Data> currentChallenge;
  std::vector<DataCompletion> migrationReadResponseBlocks;
  std::vector<BoolCompletion> migrationChallengeResponseBlocks;
  bool readyToPair = false;
  std::optional<std::string> lastMigrationRequestPhoneName;

  // Kept from a matched challenge write until the migration begins after consent.
  bool collaboratorsHeld = false;
  VKRemoteObjectClassDRef classD;
  VKRemoteObjectCloudRef cloud;
  std::shared_ptr<VKRecoveryManager> recoveryManager;
  std::shared_ptr<VKStateMachine> stateMachine;

  // Consent.
  std::shared_ptr<platform::PersistentTimer> migrationConsentRequestTimer;
  std::shared_ptr<platform::PersistentTimer> migrationConsentTimer;
  // Held from a consent request until the consent is revoked.
  std::shared_ptr<EPUnlockAssertion> unlock;
  // The stored consent counts only when this process's client request granted it.
  bool consentGrantedByClient = false;
  // A client's grant is being written; its diff may begin a waiting migration.
  bool consentGrantInFlight = false;

  // The run. `running` is its marker even when the power activity could not be added.
  bool running = false;
  std::shared_ptr<VKPowerAssertionActivity> powerAssertion;
  std::shared_ptr<EPVeskRegistryStatusCodeVote> migratingStatusCodeVote;
  // The run's own, so consent ending during the run does not lock the keychain under it.
  std::shared_ptr<EPUnlockAssertion> runUnlock;
  EPRoutingSlipRef routingSlip;
  ErrorCompletion startedBlock;
  std::shared_ptr<EPSagaTransactionGetPasscodePasscode> passcode =
      std::make_shared<EPSagaTransactionGetPasscodePasscode>();
  SagaEntriesBuilder sagaEntriesBuilder;

  // The account-and-device notifier.
  std::vector<BlockRef> mxrAccountPlusDeviceBlocks;
  std::optional<platform::UUID> bluetoothUUIDReceivedWithAccountAndDevice;
  bool propertiesReceivedFlag = false;
  bool propertiesSentFlag = false;

  // The phone's completion report.
  bool completionReportCounted = false;
  bool watchMigrationComplete = false;
  platform::ErrorRef watchMigrationCompleteError;
};

// The persistent timers of the migrator: one shot, never early, on `queue`.
std::shared_ptr<platform::PersistentTimer> EPPhoneMigratorMakeTimer(double seconds, const char* serviceIdentifier,
                                                                   const platform::DispatchQueueRef& queue,
                                                                   std::function<void()> fired);
