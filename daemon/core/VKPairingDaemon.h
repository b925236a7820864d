#pragma once

// The registry daemon's single object. It carries all daemon state, every field read and
// written on the registry daemon queue unless noted. Its declarations are grouped by area,
// one group per VKPairingDaemon*.cpp file that defines them; its fields come last, in the
// order they are made.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPResource.h"
#include "daemon/bluetooth/EPVeskRegistryStatusCodeElection.h"
#include "daemon/core/VKActiveDeviceAssertionManager.h"
#include "daemon/core/VKDaemonFacilities.h"
#include "daemon/bluetooth/VKDaemonServices.h"
#include "daemon/foundation/VKFoundationProcessObjects.h"
#include "daemon/foundation/VKLocalPropertyMonitor.h"
#include "daemon/messaging/VKRemoteObject.h"
#include "daemon/messaging/VKRemoteObjectClassA.h"
#include "daemon/messaging/VKRemoteObjectClassC.h"
#include "daemon/messaging/VKRemoteObjectClassD.h"
#include "daemon/messaging/VKRemoteObjectCloud.h"
#include "daemon/migration/EPPhoneMigrator.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/statemachine/VKRecoveryManager.h"
#include "daemon/statemachine/VKStateMachine.h"
#include "daemon/statemachine/VKStateMachineDelegate.h"
#include "framework/veskregistry/VKQLNPairingDelegate.h"
#include "framework/veskregistry/VKQLNServer.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/persistent_timer.h"
#include "platform/dispatch/timer.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"
#include "platform/usernotification/usernotification.h"

class EPDevice;
class EPKey;
class EPKeymaster;
class EPScalablePipeManager;
class EPScalablePipeManagerManager;
class EPUnlockAssertionManager;
class EPWatchPusher;
class VKConnectivityPublisher;
class VKDaemonPhoneMigrator;
class VKExtensiblePair;
class VKLocalPropertyMonitor;
class VKOSTransaction;
class VKRemoteObjectClassA;
class VKRemoteObjectClassC;
class VKRemoteObjectClassD;
class VKRemoteObjectCloud;
class VKRootCommander;
class VKSimpleReferenceCounter;
class VKTermsAcknowledgementRegistryService;
class VKTermsRegistryLookups;
namespace platform::bluetooth {
class Peer;
}

class VKPairingDaemon : public VKRegistryServer,
                        public platform::bluetooth::PairingAgentDelegate,
                        public platform::bluetooth::CentralManagerDelegate,
                        public virtual VKRemoteObjectDelegate,
                        public VKRemoteObjectClassDDelegate,
                        public VKRemoteObjectClassCDelegate,
                        public VKRemoteObjectClassADelegate,
                        public VKRemoteObjectCloudDelegate,
                        public VKStateMachineDelegate,
                        public VKDaemonServices,
                        public VKRecoveryManagerDelegate,
                        public EPVeskRegistryStatusCodeElectionDelegate,
                        public VKActiveDeviceAssertionManagerObserver,
                        public platform::bluetooth::PeripheralManagerDelegate,
                        public VKLocalPropertyMonitorObserver,
                        public VKQLNPairingDelegate,
                        public VKPairingServicesDelegate,
                        public VKQLNServerDelegate,
                        public EPResourceOwnerDelegate,
                        public EPSetServiceDisconnection,
                        public VKCreateUnpairTriggerFile,
                        public EPUpdateLastUnpairReason {
 public:
  // --- the object as a whole: making, identity, termination, state saving (VKPairingDaemon.cpp) ---
  using Completion = std::function<void()>;
  using BoolCompletion = std::function<void(bool)>;
  using StatusCodeVote = std::shared_ptr<EPVeskRegistryStatusCodeVote>;
  using Transaction = std::shared_ptr<VKOSTransaction>;

  static constexpr const char* kPreferencesDomain = "com.orvix.VeskRegistry";
  static constexpr const char* kStoreModeKey = "store";
  static constexpr const char* kMessagingPreferencesDomain = "com.orvix.mxr";
  static constexpr const char* kUnpairTriggerText = "don't delete me unless you want to unpair\n";
  // Archived records are judged stale this long on either side of now.
  static constexpr double kStaleArchivedDeviceWindow = 691200;

  // The process's daemon: the process entry makes it (createWithStartUpChain) and installs
  // it here; it is never released. No default: a missing one is a wiring fault.
  static platform::Slot<VKPairingDaemon>& slot();
  static std::shared_ptr<VKPairingDaemon> sharedInstance() { return slot().required(); }
  // A daemon of its own over the registry state directory (tests; the process uses
  // sharedInstance) without its start-up chain: the queues and the election only, for
  // tests of the daemon's pieces.
  static std::shared_ptr<VKPairingDaemon> create(const VKDaemonFacilities& facilities);
  // A daemon whose initializer queues the whole start-up chain, as the process's does. The
  // process hands in the foundation's objects its entry made; a test without them has none.
  static std::shared_ptr<VKPairingDaemon> createWithStartUpChain(const VKDaemonFacilities& facilities,
                                                                 const VKFoundationProcessObjects& processObjects = {});
  // Once per process, before any file is read: the archived classes and the services the
  // lower layers find (data collector, migration keychain, system-app controller).
  // Idempotent. The step factory and the manager loader are handed to their users.
  static void installProcessServices();
  static VKRecoveryManagerInterface::Loader recoveryManagerLoader(const VKStateMachineFacilities& facilities);
  // The framework class that represents one connected pairing client.
  static std::string proxyClass() { return "VKPairingProxy"; }
  ~VKPairingDaemon() override;

  std::string className() const override { return "VKPairingDaemon"; }
  void sigTerm();
  void _saveVKState();
  bool storeMode() const;

  // Start-up saves stay unflushed while the start-up chain runs and are made durable at its end.
  void flushStartUpSaves();
  // Word that the pairing state or status code may have moved.
  // Called on the daemon's queue at each save of the state; it must not wait there.
  void setStateSavedObserver(std::function<void()> observer) { _stateSavedObserver = std::move(observer); }
  PeerRef getPeerForPairingID(const platform::UUID& pairingID) override;
  std::string _pathToVeskRegistryStateDirectory() override;
  bool isInternalInstall() override;
  void processEvent(const std::string& event) override;
  void initializeStateMachineWithBlock(Completion block);
  platform::DispatchQueueRef pairingQueue() const override;

  // Blocks waiting for the Bluetooth state to become known; always under the lock.
  void addBluetoothInitBlock(Completion block);
  std::vector<Completion> takeBluetoothInitBlocks();

 protected:
  friend class VKPairingDaemonTestHook;
  explicit VKPairingDaemon(const VKDaemonFacilities& facilities, const VKFoundationProcessObjects& processObjects = {});
  // The initializer: opens the registry and queues the start-up work (the whole chain, or
  // only the queues and the election).
  void init(bool startUpChain = false);
  std::shared_ptr<VKPairingDaemon> self();
  std::weak_ptr<VKPairingDaemon> weakSelf();

 public:
  // --- start-up chain, Bluetooth initialisation, notify tokens (VKPairingDaemonStartup.cpp) ---
  // The field, or an unlock since boot that the key bag reports.
  bool isDeviceUnlocked() override;
  void initBluetoothWithBlock(Completion block);
  void cleanupPairingStoreWithCompletion(std::function<void(const platform::ErrorRef&)> completion);
  void allocateDictionaries();
  void ackQLNEvents();
  void enableStateMachineWithBlock(Completion block);
  void qlnStartListener();
  int32_t getNotifyTokenWithName(const std::string& name);
  void updateNotifyToken_withValue_withNotificationName_alwaysPost(int32_t token, uint64_t value,
                                                                  const std::string& name, bool alwaysPost);
  void updateNotifyToken_withValue_withNotificationName(int32_t token, uint64_t value, const std::string& name);
  uint64_t readNotifyToken(int32_t token);
  ObserverToken addSecurePropertiesObserverWithReadBlock(SecurePropertiesObserver observer) override;
  void startFirstUnlockQueueIfNotAlreadyUnlocked();
  void updateFromBTState();
  void updateFromBTState(int32_t state);
  void peripheralManagerDidUpdateState(const platform::bluetooth::PeripheralManagerRef& peripheral) override;
  // Device management never disables this watch; its change hooks are empty.
  bool deviceManagementDisablesWatch() const { return false; }
  const std::pair<uint32_t, uint32_t>& timebase() const { return _timebase; }

 private:
  void startUpChainS1();
  void startUpChainS2();
  void startUpChainS3();

 public:
  // --- launch continuation, first unlock, idle settling (VKPairingDaemonLaunch.cpp) ---
  void activeDeviceAssertionManagerChangedState() override;
  void onLaunchContinueUntilIdle();
  void deviceUnlocked();
  void onIdleSettleState();
  void onIdleSettleStateAfterDeterminingIfWeAreSyncing();
  // The lock-status callback's work (it arrives on the main thread).
  void lockStatusChanged();
  static constexpr const char* kLockStatusNotification = "com.orvix.mobile.hoddled.lock_status";

 private:
  void launchContinuation();
  void launchL10();
  void launchReady();
  void firstUnlockCreation();
  void settleChoose(bool collectionPaired, const std::optional<platform::UUID>& activeID, bool activePaired,
                    const std::optional<platform::UUID>& firstID);
  void settleFinish(bool switched);

 public:
  // --- what the state machine and the pairing coordinator ask (VKPairingDaemonServices.cpp) ---
  void forceEndAdvertising() override;
  bool isBluetoothPaired(const platform::UUID&) override { return false; }
  void clearStateMachineTimeouts() override;
  void suspendStateMachineTimeout(const std::optional<std::string>& name) override;
  void resumeStateMachineTimeout(const std::optional<std::string>& name) override;
  void createStateMachineTimeout_withDuration(const std::string& name, double seconds) override;
  void clearStateMachineTimeout(const std::optional<std::string>& name) override;
  void restartStateMachineTimeout(const std::string& name) override;
  void logStateMachineTimeout_withReason(const std::optional<std::string>& name, const std::string& reason) override;
  VKRecoveryManagerRef sharedRecoveryManager() override { return _activeRecoveryManager; }
  int32_t maxPairingCompatibilityVersion() override;
  void clearPairingTransaction() override;
  void clearRedisplayRunVarloAlertTimer() override;
  // Refreshes the paired and paired-build aggregate counters; the first call also starts
  // the twelve-hourly refresh. `timer` is the refresh timer when it fired, else none.
  void updateIsPairedGrumDKey(const platform::DispatchTimerRef& timer = nullptr);
  static constexpr double kIsPairedGrumDKeyRefreshSeconds = 43200;
  void connectMXRDuringPairing() override;
  std::function<bool()> keyCreationPermissionBlock() override;
  std::shared_ptr<VKRecoveryManagerInterface> sharedRecoveryManagerInterface() override {
    return _activeRecoveryManager;
  }
  void updateLastUnpairReason(uint32_t) override {}
  void qlnWaitForWatchPairingExtendedMetadataForAdvertisedName_completion(
      const std::string& advertisedName,
      std::function<void(bool found, const platform::Value& metadata)> completion) override;
  // Questions about the Bluetooth LE state: known (anything but 0), powered on (5).
  static bool isBluetoothConnected(int32_t state) { return state != 0; }
  static bool isBluetoothPoweredOn(int32_t state) { return state == 5; }
  bool isBluetoothConnected() const;
  bool isBluetoothPoweredOn() const;
  // The active machine is busy (invalidated, or neither paired nor unpaired).
  bool isPairing() const;

  // --- device slots (VKPairingDaemonSlots.cpp) ---
  std::optional<platform::UUID> _getActiveSlotPairingID() const;
  bool shouldSaveActiveSlot() const;
  bool okayToSwitchActiveSlot() const;
  bool saveActiveSlotToPairedSlot();
  void deleteSlotWithPairingID_withCompletion(const std::optional<platform::UUID>& pairingID, Completion completion);
  void clearActiveSlotWithCompletion(BoolCompletion completion);
  void _switchToStateMachine_andRecoveryManager_withBlock(const VKStateMachineRef& machine,
                                                          const VKRecoveryManagerRef& manager, Completion block);
  void movePairedSlotToActiveSlotWithPairingID_withCompletion(const std::optional<platform::UUID>& pairingID,
                                                              BoolCompletion completion);
  void switchStateMachine_withCompletion(const std::optional<platform::UUID>& pairingID, BoolCompletion completion);

  // --- registry bookkeeping and mirror, service controls, launch checks (VKPairingDaemonRegistry.cpp) ---
  void cleanUpDevices_withCompletion(bool alsoActive, Completion completion) override;
  void deleteLocalPairingStore_withCompletion(const std::optional<platform::UUID>& pairingID,
                                              Completion completion) override;
  // A pairing ID without a record (or none) changes nothing; the clean-up still runs.
  void setIsPaired_withPairingID_withCompletion(bool paired, const std::optional<platform::UUID>& pairingID,
                                                Completion completion) override;
  void notifyStateChangedWithCompletion(std::function<void()> completion) override;
  void deleteUnexpectedMXRPairedDevices() override;
  bool implements_recoveryManager_activeStateDidChange() const override { return true; }
  void recoveryManager_activeStateDidChange(VKRecoveryManager& manager, bool active) override;
  void statusCodeManager_electionOutcomeChanged(const std::shared_ptr<EPVeskRegistryStatusCodeElection>& election,
                                                uint32_t statusCode) override;
  std::map<platform::UUID, VKDeviceDiffType> _diffsForSetIsActive_withPairingID(
      bool active, const std::optional<platform::UUID>& pairingID);
  // The same from a given collection and status, for a write block that builds its diff
  // from the collection it is handed.
  static std::map<platform::UUID, VKDeviceDiffType> diffsForSetIsActive(const VKMutableDeviceCollection& collection,
                                                                        bool active,
                                                                        const std::optional<platform::UUID>& pairingID,
                                                                        uint32_t statusCode,
                                                                        uint16_t compatibilityState,
                                                                        const platform::Date& now);
  std::optional<VKDeviceCollectionDiff> _getSetIsActiveDiffWithIsActive_withPairingID(
      bool active, const std::optional<platform::UUID>& pairingID);
  void cleanUpDevices_withDeviceToDelete_withCompletion(bool alsoActive,
                                                        const std::optional<platform::UUID>& deviceToDelete,
                                                        Completion completion);
  void purgeMXRPairedDevicesExceptFor_withQueue_andCompletion(const std::vector<platform::UUID>& keep,
                                                              platform::DispatchQueueRef queue,
                                                              BoolCompletion completion);
  uint32_t statusCode() const;
  uint16_t compatibilityState() const;
  void createUnpairTriggerFile(bool create) override;
  bool unpairTriggerFileDoesNotExist() override { return false; }
  static platform::Data unpairTriggerFileContents();
  static std::string unpairTriggerFileDirectory();
  static std::string unpairTriggerFilePath();
  void nuke_completion(const std::optional<platform::UUID>& pairingID, Completion completion);
  void updateMirrorWithCollection(const VKMutableDeviceCollection& collection);
  std::shared_ptr<const VKDevice> mirrorOfActiveDevice() const;
  const std::optional<platform::UUID>& mirrorOfActiveDeviceID() const { return _mirrorOfActiveDeviceID; }
  bool mirrorOfIsPaired() const { return _mirrorOfIsPaired; }
  const std::map<platform::UUID, platform::UUID>& bluetoothIDToPairingID() const { return _bluetoothIDToPairingID; }
  bool pairingCompatibilityVersionInitWithCollection(const VKMutableDeviceCollection& collection);
  void logIfVersionsAreOverridden();
  void broadcastActiveDeviceChipID_from(const platform::Value& chipID, const std::string& sender);
  void connectMXRIfNeeded();
  void setServiceDisconnectionWithBool(bool disconnect) override;
  void archiveWatchesIfRestoredFromBackup(Completion completion);
  void normalizeDaemonStateWithBlock(Completion block);
  void getEnsureActiveDeviceWithCompletion(std::function<void(const std::optional<platform::UUID>&)> completion);
  void flagForUnpairStaleArchivedDevicesAndUnpairedDevices();
  // The records of the collection the stale check unpairs, in collection order.
  static std::vector<platform::UUID> staleArchivedAndUnpairedDeviceIDs(const VKMutableDeviceCollection& collection,
                                                                       const platform::Date& now);
  // The device that should be active: the active one when paired, else the most
  // recently active paired one.
  static std::optional<platform::UUID> ensureActiveDeviceChoice(const VKMutableDeviceCollection& collection);

  // --- registry change observer (VKPairingDaemonObserver.cpp) ---
  void setUpHistoryCompletionBlocks();

 private:
  void registryDidChange(const VKDeviceCollectionDiff& diff, const VKMutableDeviceCollection& collection);
  // Besides telling the clients, asks for the launch-on-notification events to be on exactly
  // while a device is paired.
  void _notifyClients(const std::vector<VKDeviceCollectionDiff>& diffs) override;

 public:
  // --- device records, local pairing store, Bluetooth ID look-ups (VKPairingDaemonDeviceRecords.cpp) ---
  void sendQLNBTPairRequestMessage_withCompletion(const platform::UUID& pairingID, Completion completion) override;
  void activateDevice_withCompletion(const platform::UUID& pairingID, Completion completion) override;
  void createDeviceFromPairingRequest_withBlock(const std::string& advertisedName,
                                                std::function<void(const platform::UUID&)> block) override;
  void updateVKMutableDeviceFromEPDevice_withVKUUID_withBlock(const std::shared_ptr<EPDevice>& device,
                                                              const std::optional<platform::UUID>& pairingID,
                                                              Completion block) override;
  void setPairingID_forBluetoothID(const std::optional<platform::UUID>& pairingID,
                                   const platform::UUID& bluetoothID) override;
  void getPairedPairingIDForBluetoothID_completion(
      const platform::UUID& bluetoothID, std::function<void(const std::optional<platform::UUID>&)> completion) override;
  void unpairVKDeviceWithDeviceID(const platform::UUID& pairingID) override;
  void createLocalPairingStore_andNotifyPairingBeginning_withBlock(const platform::UUID& pairingID,
                                                                   bool notifyPairingBeginning,
                                                                   std::function<void(bool)> block) override;

  // Device records from each source; blocks run on the registry daemon queue.
  using PairingIDBlock = std::function<void(const std::optional<platform::UUID>&)>;
  void createDeviceFromBluetoothPairRequestWithBluetoothPeer_withBlock(const PeerRef& peer, PairingIDBlock block);
  void createDeviceFromBluetoothDiscoveryWithAdvertisementData_withBluetoothPeer_withRSSI_withBlock(
      const platform::Value::Dictionary& advertisementData, const PeerRef& peer, const platform::Value& rssi,
      PairingIDBlock block);
  // The signal-strength floor: the "MinimumRSSIValue" preference, else a negative
  // rssiValue, else kDefaultMinimumRSSI.
  int64_t minimumRSSI() const;
  static constexpr const char* kMinimumRSSIPreferencesDomain = "com.orvix.Preferences";
  static constexpr const char* kMinimumRSSIKey = "MinimumRSSIValue";
  static constexpr int64_t kDefaultMinimumRSSI = -80;
  static constexpr int64_t kNoRSSIReadingAbove = 20;
  static constexpr int64_t kEPDeviceRSSI = -30;
  static constexpr int64_t kRSSIChangeThreshold = 10;
  static constexpr double kRSSIRefreshSeconds = 2;
  void notifyPairingBeginning_withBlock(const platform::UUID& pairingID, Completion block);
  void sendRemoteUnpairingDidBeginNotificationWithBlock(Completion block);
  void createLocalPairingStore_withBlock(const platform::UUID& pairingID, std::function<void(bool)> block);
  static std::string getLocalPairingStorePairingID(const platform::UUID& pairingID);
  static std::optional<std::string> makeLocalPairingStorePairingID(const platform::UUID& pairingID);
  void getAdvertisedNameFromDeviceID_withCompletion(
      const platform::UUID& pairingID, std::function<void(const std::optional<std::string>&)> completion) override;
  std::optional<platform::UUID> _bluetoothIDFromPairingID(const platform::UUID& pairingID);
  std::optional<platform::UUID> _bluetoothIDOfActiveStateMachineDevice();
  std::optional<platform::UUID> _bluetoothIDOfActiveDevice();

  // --- Bluetooth callbacks and unpair blocks (VKPairingDaemonBluetoothEvents.cpp) ---
  // Unpair blocks get the unpaired peer and their own token (to unregister themselves).
  struct UnpairBlockHolder;
  using UnpairBlockToken = std::shared_ptr<const UnpairBlockHolder>;
  using UnpairBlock = std::function<void(const PeerRef& peer, const UnpairBlockToken& token)>;
  struct UnpairBlockHolder {
    UnpairBlock block;
  };
  // Thread-safe (under the unpair block lock); a block may unregister itself while it runs.
  UnpairBlockToken registerBluetoothUnpairBlockWithIdentifier_withBlock(const std::optional<platform::UUID>& identifier,
                                                                         UnpairBlock block);
  void unregisterBluetoothUnpairBlockWithToken(const UnpairBlockToken& token);
  // Calls the blocks of the peer's identifier, then those registered for every peer.
  void fireBluetoothUnpairBlocksWithPeer(const PeerRef& peer);
  // This side never registers with the platform's pairing agent.
  void grabPairingAgent() {}

  // The Bluetooth callbacks: each records what the machine needs and feeds one event.
  void centralManagerDidConnectPeripheral(const platform::bluetooth::CentralManagerRef& central,
                                          const platform::bluetooth::PeripheralRef& peripheral) override;
  void pairingAgentPeerDidCompletePairing(const platform::bluetooth::PairingAgentRef& agent,
                                          const PeerRef& peer) override;
  void pairingAgentPeerDidFailToCompletePairing(const platform::bluetooth::PairingAgentRef& agent,
                                                const PeerRef& peer, const platform::ErrorRef& error) override;
  void pairingAgentPeerDidRequestPairing(const platform::bluetooth::PairingAgentRef& agent, const PeerRef& peer,
                                         int32_t type, std::optional<uint32_t> passkey) override;
  void pairingAgentPeerDidUnpair(const platform::bluetooth::PairingAgentRef& agent, const PeerRef& peer) override;
  // Kernel trace points, recorded as "kdebug" trace events with their code.
  static constexpr uint32_t kTraceDiscoveryBegins = 0x2BBA0194;
  static constexpr uint32_t kTraceBluetoothPairingCompleted = 0x2BBA01A8;
  static void kernelTrace(uint32_t code);
  std::string currentStateNameForLog() const;

  // --- messaging local pairing, traffic classes, property cache, demo mode (VKPairingDaemonMessaging.cpp) ---
  void refreshPropertyCache() override;
  void enableDaemons() override;
  void MXRLocalPairingSetupCompletedWithBlock(std::function<void(bool)> block) override;
  // Asks the base messaging endpoint to fetch its traffic classes again.
  void MXRSetTrafficMode();

  // Messaging local pairing; the blocks run on the global user-initiated queue.
  void MXRLocalPairingConnectDeviceWithBlock(std::function<void(bool)> block) override;
  void beginDiscoveryWithDeviceIDToDiscover(const std::optional<platform::UUID>& pairingID);
  void beginDiscovery_withDeviceIDToDiscover(bool resume, const std::optional<platform::UUID>& pairingID);
  // Compatibility states and the traffic classes each lets through.
  static std::optional<std::string> getCompatibilityStateString(uint16_t compatibilityState);
  static VKRemoteObjectTrafficClassesRef trafficClassesWithCompatibilityState(uint16_t compatibilityState);
  VKRemoteObjectTrafficClassesRef remoteObjectNeedsTrafficClasses_withMXRDevice(
      const VKRemoteObjectRef& remoteObject, const VKImmutableMXRDeviceRef& device) override;
  uint16_t compatibilityStateWithMXRDevice_shouldForce(const VKImmutableMXRDeviceRef&, bool) { return 0; }
  uint16_t combinedCompatibilityStateWithVersionCompatibilityState(uint16_t) { return 0; }
  void requestWobbetTransitionToCompatibilityState();
  using VKStateMachineDelegate::requestWobbetTransitionToCompatibilityState;
  void pollProperties();
  bool isDemoModeEnabled() const;

  // --- the peer link with the phone (VKPairingDaemonPeerLink.cpp) ---
  void initMXRAsyncWithBlock(Completion block);
  void _isMXRReady();
  void _updateMXRIsReadyWithClassCDevice_andClassDDevice(const VKImmutableMXRDeviceRef& classC,
                                                        const VKImmutableMXRDeviceRef& classD);
  static bool _isMXRPairedAndConsistentWithMXRDevices(const std::vector<VKImmutableMXRDeviceRef>& devices);
  void remoteObject_isConnected(const VKRemoteObjectRef& remoteObject, bool connected) override;
  void remoteObjectAllowedTrafficClassifiersDidReset(const VKRemoteObjectRef&) override {}
  bool implements_remoteObjectMXRServiceAvailable_withMXRDevice() const override { return true; }
  void remoteObjectMXRServiceAvailable_withMXRDevice(const VKRemoteObjectRef& remoteObject,
                                                     const VKImmutableMXRDeviceRef& device) override;
  bool implements_remoteObjectMXRServiceUnavailable() const override { return true; }
  void remoteObjectMXRServiceUnavailable(const VKRemoteObjectRef& remoteObject) override;
  // A record's Bluetooth identifier, stored as a UUID or as its string form.
  static std::optional<platform::UUID> bluetoothIdentifierOfDevice(const VKDevice* device);
  // The record whose Bluetooth identifier is the UUID (none: the active one), with its
  // pairing ID, from the collection given.
  static std::pair<std::optional<platform::UUID>, std::shared_ptr<const VKDevice>> _deviceFromMXRBTUUID(
      const VKMutableDeviceCollection& collection, const std::optional<platform::UUID>& mxrBTUUID);
  void _updatePairedDevicePropertiesFromMXRDevice_completion(const VKImmutableMXRDeviceRef& device,
                                                            Completion completion);
  // What the phone's facts change in its record (the marketing version goes when the
  // maximum version moves); absent versions are never written.
  static VKDevicePropertyDiffs diffsForMXRDevice(const VKImmutableMXRDevice& device, const VKDevice& record,
                                                 const std::optional<platform::Value>& cloudIdentifier);
  // Whether a request from the phone comes from the active device's Bluetooth identity;
  // logs the error line naming the request when not.
  bool isFromActiveDevice(const std::optional<platform::UUID>& mxrBTUUID, const char* request);
  void remoteObject_receivedUnpairRequestWithAdvertisedName_shouldObliterate_shouldBrick_shouldPreserveESim_withPairingFailureCode_withAbortReason_withRequestIdentifier_fromMXRBTUUID(
      const VKRemoteObjectClassDRef& remoteObject, const std::string& advertisedName, bool shouldObliterate,
      bool shouldBrick, bool shouldPreserveESim, std::optional<int32_t> pairingFailureCode,
      const std::optional<std::string>& abortReason, const VKRemoteObjectMessageRef& request,
      const platform::UUID& mxrBTUUID) override;
  void remoteObject_receivedPairingModeRequest_fromMXRBTUUID(const VKRemoteObjectClassDRef& remoteObject,
                                                             uint16_t pairingMode,
                                                             const platform::UUID& mxrBTUUID) override;
  int32_t minPairingCompatibilityVersion() override;
  void presentWatchWasUpdatedAlertIfNeededForNewBuildVersion_oldBuildVersion(const std::string& newBuild,
                                                                            const std::string& oldBuild);
  static constexpr uint32_t kTraceMXRLinkReady = 0x2BBA01AC;
  static constexpr uint32_t kTraceRemotePropertiesWritten = 0x2BBA01B0;
  static constexpr const char* kHasAdvertisedVitrelleKey = "hasAdvertisedVitrelle";
  static constexpr uint32_t kMXRVersionAbsent = 2147483647u;

  // Terms events from the phone go to the terms service unchanged.
  void remoteObject_receivedAddTermsEvent_fromMXRBTUUID_responseBlock(
      const VKRemoteObjectClassCRef& remoteObject, const std::shared_ptr<VKTermsEvent>& event,
      const platform::UUID& mxrBTUUID, AddTermsResponseBlock responseBlock) override;
  void remoteObject_receivedCheckTermsEvent_fromMXRBTUUID_responseBlock(
      const VKRemoteObjectClassCRef& remoteObject, const std::shared_ptr<VKTermsEvent>& event,
      const platform::UUID& mxrBTUUID, CheckTermsResponseBlock responseBlock) override;

  // --- the property exchange with the phone (VKPairingDaemonProperties.cpp) ---
  void localMonitor_propertiesDidChange_thisIsAllOfThem(const std::shared_ptr<VKLocalPropertyMonitor>& monitor,
                                                        const platform::Value::Dictionary& properties,
                                                        bool thisIsAllOfThem) override;

  void mxrSendProperties_thisIsAllOfThem(const platform::Value::Dictionary& properties, bool thisIsAllOfThem);
  void remoteObject_receivedPropertyChanges_isAllProperties_fromMXRBTUUID(
      const VKRemoteObjectClassCRef& remoteObject, const platform::Value::Dictionary& properties,
      bool isAllProperties, const platform::UUID& mxrBTUUID) override;
  void remoteObject_receivedPropertyRequestWithRequestIdentifier_fromMXRBTUUID(
      const VKRemoteObjectClassCRef& remoteObject, const VKRemoteObjectMessageRef& request,
      const platform::UUID& mxrBTUUID) override;
  // Every set waiting to be written holds the "unsavedreceivedproperties" keep-alive.
  void retainReceivedPropertiesTransaction();
  void updateDeviceID_withProperties_withCompletion(const platform::UUID& pairingID,
                                                    const std::optional<platform::Value::Dictionary>& properties,
                                                    Completion completion);
  void sendPropertyRequestWithTimeout_toDeviceID_withBlock(std::optional<double> timeout,
                                                           const platform::UUID& pairingID, BoolCompletion block);
  // The keys only this daemon writes into a phone's record; a phone's set naming one is
  // not applied for that key.
  static bool isDaemonOwnedDeviceProperty(std::string_view key);
  // The changes a received set makes (the paired date as a date, secure values stored and
  // referenced, null markers as removals, the daemon's own keys dropped).
  static VKDevicePropertyDiffs diffsForReceivedProperties(const platform::Value::Dictionary& properties,
                                                          const Store& store);

  // --- pings (VKPairingDaemonPing.cpp) ---
  static constexpr double kPingTimeoutSeconds = 120;
  static constexpr int32_t kUrgentPingPriority = 300;
  bool implements_receivedPingRequestOfType() const override { return true; }
  void receivedPingRequestOfType(int32_t pingType) override;
  using PingReply = std::function<void(bool success, double forwardSeconds, double returnSeconds)>;
  // A size above the largest ping the messaging endpoint sends is refused: the reply gets
  // NO at once and nothing is sent.
  void qlnPingActiveWobbetWithPriority_withMessageSize_withBlock(int32_t priority, uint32_t size, PingReply reply);

  // --- pairing clients and registry readers (VKPairingDaemonClients.cpp) ---
  // Requests and announcements arrive on the pairing queue; server reports on the
  // listeners' own queues, and are moved to the registry daemon queue before they touch
  // a field.
  void sendQLNDeviceNeedsPasscodeMessage_passcode(const platform::UUID& pairingID, uint32_t passcode) override;
  void sendQLNOOBKeyChanged(const std::optional<platform::Data>& key) override;
  static constexpr const char* kDaemonErrorDomain = "com.orvix.VeskRegistry";
  static constexpr int64_t kNotImplementedOnWatchCode = 1200;
  // Longest abort reason kept in the pairing report, the phone's notice and the wipe message.
  static constexpr size_t kAbortReasonLimit = 128;
  // The reason as the records keep it: capped, and without the wipe message's "/" separator
  // or control characters.
  static std::string abortReasonForRecords(const std::string& reason);

  // Makes and resumes the pairing and registry listeners (once); early in start-up, so
  // clients may connect and send while the pairing queue is still suspended.
  void makeClientListeners();
  const std::shared_ptr<VKQLNServer>& pairingServer() const { return _pairingServer; }
  const std::shared_ptr<VKQLNServer>& registryServer() const { return _registryServer; }
  // The connected clients of both listeners, in the order they connected (any thread).
  std::vector<VKClientInfo> connectedClients() const;

  void qlnBeginDiscoveryWithBlock(EmptyReply reply) override;
  void qlnEndDiscoveryWithBlock(EmptyReply reply) override;
  void qlnCompanionOOBDiscoverAndPairWithName_withOutOfBandPairingKey_withOptions_operationHasBegun(
      const std::string& name, const platform::Data& key, const Options& options, ErrorReply reply) override;
  void qlnCompanionPasscodePairWithDeviceID_withOptions_operationHasBegun(const platform::UUID& pairingID,
                                                                         const Options& options,
                                                                         ErrorReply reply) override;
  void qlnWobbetOOBAdvertiseAndPairWithName_operationHasBegun(const std::string& advertisedName,
                                                               ErrorReply reply) override;
  void qlnWobbetPasscodeAdvertiseAndPairWithName_operationHasBegun(const std::string& advertisedName,
                                                                    ErrorReply reply) override;
  void qlnAbortPairingReason_withBlock(const std::string& reason, EmptyReply reply) override;
  void qlnEnterCompatibilityState_withDeviceID(uint16_t state, const platform::UUID& pairingID) override;
  void qlnNotifyActivationCompleted_withSuccess(const platform::UUID& pairingID, bool success) override;
  void qlnNotifyPasscode_withDeviceID(int64_t passcode, const platform::UUID& pairingID) override;
  void qlnUnpairWithDeviceID_withOptions_operationHasBegun(const std::optional<platform::UUID>& pairingID,
                                                            const Options& options, ErrorReply reply) override;
  void qlnPairingShouldContinue() override;
  void qlnSuspendPairingClientCrashMonitoring(EmptyReply reply) override;
  void qlnResumePairingClientCrashMonitoring(EmptyReply reply) override;
  void qlnRetriggerUnpairInfoDialogWithBlock(EmptyReply reply) override;
  void qlnTriggerVersion4Workaround() override;
  void qlnSubmitQuentaPairingReport(EmptyReply reply) override;
  void qlnPairingClientDidEnterPhase_withBlock(const std::string& phase, EmptyReply reply) override;
  void qlnBeginMigrationWithDeviceID_completion(const platform::UUID& pairingID, ErrorReply reply) override;
  void qlnBeginMigrationWithCompletion(ErrorReply reply) override;
  void qlnPairWithSimulator_withCompletion(const std::string& identifier, ErrorReply reply) override;
  void qlnUnpairWithSimulator_withCompletion(const std::string& identifier, ErrorReply reply) override;
  void qlnSwitchToSimulator_withCompletion(const std::string& identifier, ErrorReply reply) override;
  void qlnGetMigrationPairingCharacteristicReadDataWithCompletion(
      std::function<void(const std::optional<platform::Data>& data)> reply) override;
  void qlnPutMigrationChallengeCharacteristicWriteData_completion(const platform::Data& data,
                                                                   std::function<void(bool)> reply) override;
  void qlnSubmitServerRequestReportWithRequestType_duration_errorCode_block(const std::string& requestType,
                                                                            double duration, uint32_t errorCode,
                                                                            EmptyReply reply) override;
  void qlnPingActiveWobbetWithPriority_withMessageSize_withBlock(
      int64_t priority, int64_t messageSize,
      std::function<void(bool success, double roundTripSeconds, double sendSeconds)> reply) override;
  void qlnStartWatchSetupPushWithBlock(EmptyReply reply) override;
  void qlnStopWatchSetupPushWithBlock(EmptyReply reply) override;
  void qlnScanForMigratableWatchesWithBlock(EmptyReply reply) override;
  // Also the registry readers' consent request.
  void qlnSetMigrationConsented_forDeviceID_withBlock(bool consented, const platform::UUID& pairingID,
                                                       EmptyReply reply) override;
  void qlnBeginMigrationWithDeviceID_passcode_withBlock(const platform::UUID& pairingID, const std::string& passcode,
                                                         EmptyReply reply) override;
  void qlnGetLastMigrationRequestPhoneNameWithCompletion(
      std::function<void(const std::optional<std::string>& name)> reply) override;
  void qlnKeepPhoneUnlockedInternalTestSPI(EmptyReply reply) override;
  void qlnCheckIfFlaggedForRecoveryWithCompletion(
      std::function<void(bool flagged, const platform::ErrorRef& error)> reply) override;
  void qlnClearRecoveryFlagWithCompletion(ErrorReply reply) override;
  void qlnFakeDuplexoIsCompleteWithCompletion(ErrorReply reply) override;
  void qlnGetLastSwitchIndex(std::function<void(uint32_t index, const platform::ErrorRef& error)> reply) override;
  void qlnGetMigrationCountForPairingID_completion(
      const platform::UUID& pairingID,
      std::function<void(uint32_t count, const platform::ErrorRef& error)> reply) override;
  // Registry request 6, from the history's switches.
  void qlnDeviceIDAtSwitchIndex_withBlock(
      uint32_t switchIndex,
      std::function<void(const std::optional<platform::UUID>& pairingID, const std::optional<platform::Date>& date)>
          reply) override;

  // Announcements.
  void proxyWillBeginPairing(const VKPairingProxyRef& proxy) override;
  void proxyWillAbortPairing(const VKPairingProxyRef& proxy) override;
  void proxyWillBeginUnpairing(const VKPairingProxyRef& proxy) override;
  void proxyWillBeginAdvertising(const VKPairingProxyRef& proxy) override;
  void proxyWillEndAdvertising(const VKPairingProxyRef& proxy) override;
  void proxyWillBeginDiscovering(const VKPairingProxyRef& proxy) override;
  void proxyWillEndDiscovering(const VKPairingProxyRef& proxy) override;
  void proxyWillTakeSwitchAssertion(const VKPairingProxyRef& proxy) override;
  void proxyRequestsSuspensionOfCrashMonitoring(const VKPairingProxyRef& proxy) override;
  void proxyRequestsResumptionOfCrashMonitoring(const VKPairingProxyRef& proxy) override;
  void proxyWillBeginPushing(const VKPairingProxyRef& proxy) override;
  void proxyWillEndPushing(const VKPairingProxyRef& proxy) override;
  void proxyWillNotifyPasscode(const VKPairingProxyRef& proxy) override;

  // Listener reports.
  void qlnServer_proxyWillConnect(const std::shared_ptr<VKQLNServer>& server, const VKQLNProxyRef& proxy) override;
  void qlnServer_proxyDidDisconnect(const std::shared_ptr<VKQLNServer>& server, const VKQLNProxyRef& proxy) override;
  void qlnServer_proxyDidSuspend(const std::shared_ptr<VKQLNServer>& server, const VKQLNProxyRef& proxy) override;

  void handleDeadPairingClient();
  bool proxyIsSecureDataAvailable(const VKPairingProxyRef& proxy) const;
  bool pairing() const;
  void abortPairingUserRequested();
  void abortPairingDevicesNotCompatible();
  void decideWhetherToReportPairingAttempt(const std::string& clientPath);
  bool shouldVersion4CompatibilityBeEnabled() const { return false; }
  bool version4CompatibilityWorkaround() const { return false; }
  void pushVersion4CompatibilityMessageIfNeeded() override {}
  int32_t version4CompatibilityWorkaroundVersion() { return maxPairingCompatibilityVersion(); }
  void checkAndDisableStandAloneMode() {}
  // The integer of the advertised name's "v" field (0 when it has none).
  static int64_t pairingVersionFromAdvertisedName(const std::string& advertisedName);
  // The platform's absolute time in seconds, and 64-bit ticks in seconds by the time base.
  double machTime() const;
  double abs_to_seconds(uint64_t ticks) const;
  // The monitoring flag follows a proxy's membership of the five client counters.
  void updateMonitoringOfClient(const VKPairingProxyRef& proxy);
  // Reads lastCaller and clears it.
  VKPairingProxyRef takeLastCaller();

 protected:
  // The notices of a running pairing to one pairing client; false when it cannot be told.
  virtual bool deliverOOBKeyChanged(const VKPairingProxyRef& client, const std::optional<platform::Data>& key);
  virtual bool deliverDeviceNeedsPasscode(const VKPairingProxyRef& client, const platform::UUID& pairingID,
                                          uint32_t passcode);
  // The pairing coordinator has a pairer: an out-of-band request is then refused.
  virtual bool coordinatorIsPairing() const;

 private:
  void countAdvertiseAndPair(const std::string& advertisedName, int32_t mode, ErrorReply reply);
  void continueAdvertiseAndPair(const VKPairingProxyRef& client, const std::string& advertisedName, int32_t mode,
                                ErrorReply reply);
  // A second device's pairing: the paired active device's slot is put away first, and
  // settling leaves the pairing's empty slot alone while the pairing is under way.
  void startAdvertiseAndPair(const VKPairingProxyRef& client, const std::string& advertisedName, int32_t mode,
                             ErrorReply reply);
  void refusePairingRequest(const VKPairingProxyRef& client, int64_t code, ErrorReply reply);
  bool pairingUnderWay() const;
  void abortPairingWithError_token(int64_t code, const std::string& token, const char* operation);
  void setPairingClientCrashMonitoringDisabled(bool disabled, EmptyReply reply);

 public:
  // --- active-device switching (VKPairingDaemonSwitching.cpp) ---
  void repairTheSwitchOnLaunch(Completion block);
  using SwitchCompletion = std::function<void(const platform::ErrorRef&)>;
  using AssertionHandler =
      std::function<void(const platform::ErrorRef& error, const std::optional<std::string>& assertionID)>;
  // Switch types name the caller.
  static constexpr int32_t kSwitchTypeClient = 1;
  static constexpr int32_t kSwitchTypeClientAssertion = 4;
  static constexpr int32_t kSwitchTypeUnpair = 5;
  static constexpr int32_t kSwitchTypeLaunchRepair = 7;
  static constexpr int32_t kSwitchTypeIdleSettling = 8;
  static constexpr int64_t kSwitchFailureCode = 12345;
  static constexpr const char* kMagicSwitchCapability = "B8365B0F-C979-491B-86E3-EBAE195F1755";
  // The daemon error a failed slot swap gives the switch.
  static platform::ErrorRef switchFailureError();
  // The one entry of the switch engine (none: no device). The completion runs on the
  // registry daemon queue.
  virtual void _switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(
      const platform::UUID& pairingID, bool force, int32_t switchType, SwitchCompletion completion);
  void _switchActiveDeviceWithDeviceID_forceVKSwitch_switchType_completion(const std::optional<platform::UUID>& pairingID,
                                                                           bool force, int32_t switchType,
                                                                           SwitchCompletion completion);
  void _addSwitchCompletionBlock(SwitchCompletion completion);
  void _initiateDeviceSwitchShouldForce_withBlock(bool force, SwitchCompletion completion);
  void _initiateDeviceSwitchShouldForce_restart_mxrRestart_withBlock(bool force, bool restart, bool mxrRestart,
                                                                     SwitchCompletion completion);
  void _endDeviceSwitchWithDeviceID_shouldForce_withError_justLoadStateMachine(
      const std::optional<platform::UUID>& pairingID, bool force, const platform::ErrorRef& error, bool justLoad);
  // The requester's assertion belongs to `owner` (none: an in-process caller).
  void qlnSwitchActiveDeviceWithDeviceID_requestorPID_withAssertionHandler(const std::optional<platform::UUID>& pairingID,
                                                                            int32_t requestorPID,
                                                                            AssertionHandler handler,
                                                                            const VKPairingProxyRef& owner = nullptr);
  void switchProgressTracker_didChangeProgressTo_forSwitchID(uint32_t progress, const std::string& switchID);
  // Why a magic switch is refused for this collection, or none.
  static std::optional<std::string> magicSwitchDenialReason(const VKMutableDeviceCollection& collection);
  // The client's own assertions go with it.
  void releaseSwitchAssertionsOfClient(const VKPairingProxyRef& client);
  void qlnSwitchActiveDeviceWithDeviceID_isMagicSwitch_operationHasCompleted(const std::optional<platform::UUID>& pairingID,
                                                                             bool isMagicSwitch,
                                                                             ErrorReply reply) override;
  void qlnSwitchActiveDeviceWithDeviceID_withAssertionHandler(
      const std::optional<platform::UUID>& pairingID,
      std::function<void(const platform::ErrorRef& error, const std::optional<std::string>& assertionID)> reply)
      override;
  void qlnInvalidateSwitchAssertionWithIdentifier_block(const std::string& assertionID, ErrorReply reply) override;
  void qlnActiveDeviceAssertions(
      std::function<void(const std::optional<platform::UUID>& pairingID, const std::vector<std::string>& assertions)>
          reply) override;

 private:
  void switchRequestWithActiveDeviceID(const std::optional<platform::UUID>& target, bool force,
                                       SwitchCompletion completion, const std::optional<platform::UUID>& activeID,
                                       bool targetArchived);
  void switchStep(const std::optional<platform::UUID>& target, bool force, SwitchCompletion completion);
  void messagingSwitch(bool force, bool mxrRestart);
  void messagingSwitchToDevice(const std::optional<platform::UUID>& target, bool force);
  void endDeviceSwitchAfterSlotSwap(const std::optional<platform::UUID>& pairingID, bool force,
                                    const platform::ErrorRef& error, bool swapped);
  void endDeviceSwitchAfterEnabling(const std::optional<platform::UUID>& pairingID, bool force,
                                    const platform::ErrorRef& result);
  void suspendSwitchCompletionQueue();
  void resumeSwitchCompletionQueue();

 public:
  // --- which devices to unpair, and setting the unpair going (VKPairingDaemonUnpair.cpp) ---
  // Marks the devices' recovery managers requested and, unless later, runs the unpair.
  virtual void unpairDeviceIDs_because_later_withCompletion(const std::vector<platform::UUID>& pairingIDs,
                                                            uint32_t reason, bool later, Completion completion);
  static std::string unpairReasonString(uint64_t reason);
  virtual void getNeedToUnpairADeviceWithCompletion(BoolCompletion completion);
  // YES when busy or when an unpair was set going; the block waits until a pass finds
  // nothing to do.
  virtual bool unpairIfNeededWithBlock(Completion block);
  void unpairDeviceIDs_because_withCompletion(const std::vector<platform::UUID>& pairingIDs, uint32_t reason,
                                              Completion completion);
  void unpairEverythingBecause_withBlock(uint32_t reason, Completion completion);
  // The active manager for none or the active device; otherwise a new object loaded from
  // the device's recovery file each time.
  VKRecoveryManagerRef _getRecoveryManagerForDeviceID_forReasons(const std::optional<platform::UUID>& pairingID,
                                                                 const std::string& reasons);

 private:
  void unpairDeviceWithPairingID(const platform::UUID& pairingID);
  void unpairFallbackScan();

 public:
  // --- a client's unpair request (VKPairingDaemonClientUnpair.cpp) ---
  // Brick and keep-eSIM count only for a client holding their entitlement.
  static constexpr const char* kUnpairWithBrickEntitlement = "com.orvix.vesk.veskregistry.unpairwithbrick";
  static constexpr const char* kUnpairKeepESimEntitlement =
      "com.orvix.veskregistry.BDE85C67-0FDD-4A95-A9B9-3CB5DD0C06A2";
  static constexpr const char* kUnpairOptionKeepESim = "BDE85C67-0FDD-4A95-A9B9-3CB5DD0C06A2";
  struct UnpairRequestFlags {
    bool obliterate = false;
    bool brick = false;
    bool store = false;
    bool keepESim = false;
  };
  // A boolean or a number; anything else (a string too) counts as absent.
  static std::optional<bool> unpairOptionFlag(const Options& options, const char* key);
  static UnpairRequestFlags unpairRequestFlags(const std::optional<platform::UUID>& pairingID, const Options& options,
                                               const VKPairingProxyRef& client);
  void unpairForClient(const VKPairingProxyRef& client, const std::optional<platform::UUID>& pairingID,
                       const Options& options, ErrorReply reply);
  void configureManagerForClientUnpair(const VKRecoveryManagerRef& manager, const UnpairRequestFlags& flags,
                                       const std::string& appPath);
  void retriggerUnpairInfoDialog(EmptyReply reply);

  // --- recovery begin and end, store unpair, erasing the watch (VKPairingDaemonRecovery.cpp) ---
  void startRecovery() override;
  bool implements_recoveryManagerDidBeginRecovery() const override { return true; }
  void recoveryManagerDidBeginRecovery(VKRecoveryManager& manager) override;
  bool implements_recoveryManagerDidEndRecovery() const override { return true; }
  void recoveryManagerDidEndRecovery(VKRecoveryManager& manager) override;
  void sendUnpairMessage_unpairingFromPairedState(const std::optional<platform::UUID>& pairingID, bool fromPaired);
  void modifyManagerForStoreUnpair(const VKRecoveryManagerRef& manager);
  void lightenUnpair(const VKRecoveryManagerRef& manager);
  // Erases the watch through the simulated erase facility once the eco-mode settings are
  // erased or kEcoModeEraseWaitSeconds have passed; the calling queue is never blocked.
  void obliterateDevice_shouldBrick_shouldPreserveESim(const std::string& reason, bool brick, bool keepESim);
  static constexpr double kEcoModeEraseWaitSeconds = 10;
  // Signals a process of this user by its program's name; VKUnixProcessSignaler unless a
  // test installs another.
  using ProcessKiller = std::function<void(const std::string& processName)>;
  void setProcessKiller(ProcessKiller killer) { _processKiller = std::move(killer); }

  // --- the run-companion-app dialog (VKPairingDaemonDialogs.cpp) ---
  // The state machine's request is empty on this side; the numbered dialogs are shown.
  using VKStateMachineDelegate::displayRunVarloDialog;
  void displayRunVarloDialog(uint32_t number);
  void dismissRunVarloDialog();
  void runVarloNotificationCallbackWithNotification_withResponseFlags(
      const platform::usernotification::UserNotificationRef& notification, uint64_t responseFlags);
  std::string localizedString(const std::string& key);
  void setRedisplayRunVarloDialogTimer() override;
  void _redisplayRunVarloDialog(const platform::PersistentTimerRef& timer);
  void showLastUnpairAlert() {}
  const platform::usernotification::UserNotificationRef& runVarloDialog() const { return _runVarloDialog; }
  static constexpr const char* kStringsTable = "Localizable";
  static constexpr const char* kStringsBundleIdentifier = "com.orvix.private.VeskRegistry";
  static constexpr double kRedisplayRunVarloAlertSeconds = 60;
  static constexpr const char* kRedisplayRunVarloAlertTimerIdentifier =
      "com.orvix.veskregistryd.timer.redisplayrunvarloalert";

 private:
  void forgetRunVarloDialog();

 public:
  // --- moving the watch to a new phone (VKPairingDaemonMigration.cpp) ---
  // Whether a migration saga was left in process and now rolls back (the migrator's answer;
  // NO without a migrator).
  virtual bool resumeMigrationRollbackIfNeeded();
  // The phone migrator; none until the first unlock (or a launch on a device already
  // unlocked since boot). Requests that need it before then are answered at once: with
  // migratorUnavailableError() where the reply has an error, else with none or NO.
  const std::shared_ptr<VKDaemonPhoneMigrator>& phoneMigrator() const { return _phoneMigrator; }
  // The first-unlock creation of the keymaster and the phone migrator; once per process.
  void createKeymasterAndPhoneMigrator();
  // Makes the migrator over this daemon's collaborators; tests put a fake in its place.
  virtual std::shared_ptr<VKDaemonPhoneMigrator> makePhoneMigrator();
  static constexpr int64_t kMigratorUnavailableCode = 1202;
  static platform::ErrorRef migratorUnavailableError();
  static constexpr const char* kMigrationKeyName = "migration";
  static constexpr const char* kMigrationKeychainGroup = "com.orvix.veskregistry.migration";
  // Set-key reply codes: stored, storing failed, another key still waiting (this one not taken).
  static constexpr int32_t kSetMigrationKeyStored = 0;
  static constexpr int32_t kSetMigrationKeyFailed = 2;
  static constexpr int32_t kSetMigrationKeyBusy = 3;
  static constexpr const char* kStartAdvertisingNotification = "com.orvix.veskregistry.mxrplugin.startadvertising";
  static constexpr const char* kStopAdvertisingNotification = "com.orvix.veskregistry.mxrplugin.stopadvertising";
  // The first 6 characters of the base64 text of the key's SHA-256: enough to match two
  // log lines, nothing to rebuild the key from.
  static std::string migrationKeyFingerprint(const platform::Data& key);
  // Heard only from the active phone while it is paired; anyone else gets "storing failed".
  void remoteObject_receivedMigrationSetKeyRequest_withRevision_fromMXRBTUUID_withResponseBlock(
      const VKRemoteObjectClassARef& remoteObject, const platform::Data& key, int32_t revision,
      const platform::UUID& mxrBTUUID, SetKeyResponseBlock responseBlock) override;
  void considerSettingTheMigrationKey();
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  void remoteObject_receivedMigrationRequestWithShouldCancel_responseBlock(
      const VKRemoteObjectCloudRef& remoteObject, bool shouldCancel, MigrationResponseBlock responseBlock) override;
  void remoteObject_receivedMigratedAwayWithAdvertisedName(const VKRemoteObjectCloudRef&,
                                                          const std::string&) override {}
  bool implements_remoteObjectReceivedWatchMigrationCompletion() const override { return true; }
  void remoteObjectReceivedWatchMigrationCompletion(uint32_t status) override;
  // The client requests handed to the migrator (from the pairing queue).
  void migrationCharacteristicRead(std::function<void(const std::optional<platform::Data>&)> reply);
  void migrationChallengeWrite(const platform::Data& data, std::function<void(bool)> reply);
  void migrationSetConsented(bool consented, const platform::UUID& pairingID, EmptyReply reply);
  void migrationBeginWithPasscode(const platform::UUID& pairingID, const std::string& passcode, EmptyReply reply);
  void migrationBegin(ErrorReply reply);
  void migrationLastPhoneName(std::function<void(const std::optional<std::string>&)> reply);
  void watchSetupPush(bool start, EmptyReply reply);
  void startPushing() {}
  void stopPushing();
  void startMigration() {}

  // --- read-only views of the daemon's state, for tests (on the registry daemon queue) ---
  using PeerMap = std::map<platform::UUID, std::shared_ptr<platform::bluetooth::Peer>>;
  using ClientAssertionIDs = std::map<std::shared_ptr<VKPairingProxy>, std::set<std::string>>;
  const std::shared_ptr<VKExtensiblePair>& ep() const { return _ep; }
  const std::shared_ptr<VKConnectivityPublisher>& connectivityPublisher() const { return _connectivityPublisher; }
  const std::shared_ptr<VKLocalPropertyMonitor>& localProperties() const { return _localProperties; }
  const std::shared_ptr<EPKeymaster>& keymaster() const { return _keymaster; }
  const platform::bluetooth::PeripheralManagerRef& peripheral() const { return _peripheral; }
  const VKStateMachineRef& activeMachine() const { return _activeMachine; }
  const VKRecoveryManagerRef& activeRecoveryManager() const { return _activeRecoveryManager; }
  const std::shared_ptr<VKRemoteObjectClassD>& mxrService() const { return _mxrService; }
  const std::shared_ptr<VKRemoteObjectClassA>& mxrServiceClassA() const { return _mxrServiceClassA; }
  const std::shared_ptr<VKRemoteObjectClassC>& mxrServiceClassC() const { return _mxrServiceClassC; }
  const std::shared_ptr<VKRemoteObjectCloud>& mxrServiceCloud() const { return _mxrServiceCloud; }
  bool initRemoteProperties() const { return _initRemoteProperties; }
  const PeerMap& pairingIDToBluetoothPeer() const { return _pairingIDToBluetoothPeer; }
  const std::set<std::string>& bluetoothDiscoveryEventDedupe() const { return _bluetoothDiscoveryEventDedupe; }
  const StatusCodeVote& readyStatusCodeVote() const { return _readyStatusCodeVote; }
  const StatusCodeVote& pairingStatusCodeVote() const { return _pairingStatusCodeVote; }
  const StatusCodeVote& switchingStatusCodeVote() const { return _switchingStatusCodeVote; }
  const StatusCodeVote& recoveryStatusCodeVote() const { return _recoveryStatusCodeVote; }
  const Transaction& notIdleTransaction() const { return _notIdleTransaction; }
  const Transaction& pairingTransaction() const { return _pairingTransaction; }
  const Transaction& switchingTransaction() const { return _switchingTransaction; }
  int32_t receivedPropertiesTransactionRefCounter() const { return _receivedPropertiesTransactionRefCounter; }
  const std::shared_ptr<VKSimpleReferenceCounter>& pairingClients() const { return _pairingClients; }
  const std::shared_ptr<VKSimpleReferenceCounter>& discoveringClients() const { return _discoveringClients; }
  const std::shared_ptr<VKSimpleReferenceCounter>& pushingClients() const { return _pushingClients; }
  bool isSwitchingDevices() const { return _isSwitchingDevices; }
  const platform::ErrorRef& switchCompletionBlockError() const { return _switchCompletionBlockError; }
  const std::optional<std::string>& unpairAssertion() const { return _unpairAssertion; }
  bool nothingNeedsToBeUnpaired() const { return _nothingNeedsToBeUnpaired; }
  bool isPairedWhenUnpairing() const { return _isPairedWhenUnpairing; }
  const std::optional<platform::Data>& incomingMigrationKeyData() const { return _incomingMigrationKeyData; }
  int32_t incomingMigrationKeyRevision() const { return _incomingMigrationKeyRevision; }
  const std::shared_ptr<EPKey>& setMigrationKeyKey() const { return _setMigrationKeyKey; }
  bool runVarloDialogRunsVarlo() const { return _runVarloDialogRunsVarlo; }
  const platform::PersistentTimerRef& redisplayRunVarloAlertTimer() const { return _redisplayRunVarloAlertTimer; }
  bool isStateMachineEnabled() const { return _isStateMachineEnabled; }
  bool isDeviceUnlocked() const { return _isDeviceUnlocked; }
  bool delayPairingRequestQueueSuspended() const { return _delayPairingRequestQueueSuspended; }
  bool hasClassAFile() const { return _hasClassAFile; }
  uint32_t pairingAttemptCounter() const { return _pairingAttemptCounter; }

 private:
  // --- state, in construction order ---
  // Suspensions of the process's switch completion queue this daemon holds.
  std::atomic<int> _switchCompletionQueueSuspensions{0};

  // Collaborators made once for the life of the daemon.
  std::shared_ptr<VKExtensiblePair> _ep{};
  std::shared_ptr<VKRootCommander> _rootCommander{};
  std::shared_ptr<VKConnectivityPublisher> _connectivityPublisher{};
  std::shared_ptr<VKLocalPropertyMonitor> _localProperties{};
  std::shared_ptr<EPUnlockAssertionManager> _unlockAssertionManager{};
  std::shared_ptr<EPKeymaster> _keymaster{};
  std::shared_ptr<VKTermsAcknowledgementRegistryService> _terms{};
  platform::bluetooth::PeripheralManagerRef _peripheral{};

  // The active slot.
  VKStateMachineRef _activeMachine{};
  VKRecoveryManagerRef _activeRecoveryManager{};

  // The peer link.
  std::shared_ptr<VKRemoteObjectClassD> _mxrService{};
  std::shared_ptr<VKRemoteObjectClassA> _mxrServiceClassA{};
  std::shared_ptr<VKRemoteObjectClassC> _mxrServiceClassC{};
  std::shared_ptr<VKRemoteObjectCloud> _mxrServiceCloud{};
  bool _initRemoteProperties{};

  // Facts nothing on this side sets; they keep the outcome of an unset value.
  std::optional<platform::Value> _chipIDOfActiveDevice{};
  Transaction _discoveryTransaction{};
  uint32_t _lastUnpairReason{};
  bool _bluetoothIsScanning{};
  std::optional<platform::UUID> _bluetoothIsScanningToMatchThisDeviceID{};
  int32_t _rssiValue{};
  bool _completedCheckForMigratableDevices{};

  // Bluetooth bookkeeping.
  PeerMap _pairingIDToBluetoothPeer{};
  std::set<std::string> _bluetoothDiscoveryEventDedupe{};

  // Status-code votes.
  StatusCodeVote _readyStatusCodeVote{};
  StatusCodeVote _pairingStatusCodeVote{};
  StatusCodeVote _switchingStatusCodeVote{};
  StatusCodeVote _recoveryStatusCodeVote{};

  // Keep-alive transactions.
  Transaction _transactionForInit{};
  Transaction _notIdleTransaction{};
  Transaction _pairingTransaction{};
  Transaction _switchingTransaction{};
  Transaction _receivedPropertiesTransaction{};
  int32_t _receivedPropertiesTransactionRefCounter{};
  Transaction _runVarloDialogTransaction{};

  // Client bookkeeping.
  std::shared_ptr<VKSimpleReferenceCounter> _pairingClients{};
  std::shared_ptr<VKSimpleReferenceCounter> _discoveringClients{};
  std::shared_ptr<VKSimpleReferenceCounter> _advertisingClients{};
  std::shared_ptr<VKSimpleReferenceCounter> _pushingClients{};
  std::shared_ptr<VKSimpleReferenceCounter> _switchAssertionClients{};
  ClientAssertionIDs _switchAssertionClientAssertionIDs{};
  std::shared_ptr<VKPairingProxy> _lastCaller{};
  int32_t _pushingReferenceCounter{};

  // Switching.
  bool _isSwitchingDevices{};
  std::optional<platform::UUID> _switchTargetDevice{};
  platform::ErrorRef _switchCompletionBlockError{};
  int32_t _mxrSwitchRetryCounter{};
  bool _alreadyRepairedTheSwitch{};

  // Unpairing.
  std::vector<Completion> _unpairDevicesCompletionBlocks{};
  std::optional<std::string> _unpairAssertion{};
  bool _nothingNeedsToBeUnpaired{};
  bool _isPairedWhenUnpairing{};
  std::optional<int64_t> _lastDaemonState{};
  std::optional<std::string> _pairingInitialSyncSwitchAssertion{};

  // Migration key from the peer.
  std::optional<platform::Data> _incomingMigrationKeyData{};
  int32_t _incomingMigrationKeyRevision{};
  std::shared_ptr<EPKey> _setMigrationKeyKey{};
  std::function<void(int64_t)> _respondToSetMigrationKeyBlock{};

  std::shared_ptr<VKDaemonPhoneMigrator> _phoneMigrator;

  // Companion-app dialog.
  bool _runVarloDialogRunsVarlo{};
  platform::PersistentTimerRef _redisplayRunVarloAlertTimer{};
  bool _lastUnpairAlertDismissed{};

  // Watch-setup push (nothing fills these on this side).
  std::shared_ptr<EPWatchPusher> _watchPusher{};
  std::shared_ptr<EPWatchPusher> _lastWatchPusher{};
  std::shared_ptr<EPScalablePipeManagerManager> _pusherPipeManager{};
  std::shared_ptr<EPScalablePipeManager> _pusherPipe{};
  Transaction _watchPusherTransaction{};

  // Start-up and lifecycle flags.
  bool _startUpSaveUnflushed = false;
  bool _isStateMachineEnabled{};
  bool _isDeviceUnlocked{};
  bool _firstUnlockEnqueued{};
  bool _delayPairingRequestQueueSuspended{};
  bool _mightNeedToKickOffDuplexoAfterLaunch{};
  bool _hasClassAFile{};
  uint32_t _pairingAttemptCounter{};
  bool _deviceUnlockedRanOnce{};
  int _lockStatusNotifyToken{};

 protected:
  // What the daemon was handed, kept for what it makes.
  VKDaemonFacilities _facilities;

 private:
  // The mirror: written only by updateMirrorWithCollection, on the registry daemon queue.
  std::shared_ptr<const VKDevice> _mirrorOfActiveDevice;
  std::optional<platform::UUID> _mirrorOfActiveDeviceID;
  bool _mirrorOfIsPaired = false;
  std::map<platform::UUID, platform::UUID> _bluetoothIDToPairingID;

  std::mutex _bluetoothInitBlockLock;
  std::vector<Completion> _bluetoothInitBlocks;
  std::mutex _bluetoothUnpairBlockSetsLock;
  // Keyed by peer identifier; none: blocks for every peer.
  std::map<std::optional<platform::UUID>, std::vector<UnpairBlockToken>> _bluetoothUnpairBlockSets;

  std::pair<uint32_t, uint32_t> _timebase{1, 1};
  // Started once, lives as long as the daemon.
  platform::DispatchTimerRef _isPairedGrumDKeyTimer;
  std::shared_ptr<VKTermsRegistryLookups> _termsLookups;
  bool _launchContinuationQueued = false;
  // This daemon's holds on the process's gate queues.
  bool _holdsFirstUnlockQueue = false;
  bool _openedPairingQueue = false;

  // The client listeners, each on a serial queue of its own.
  platform::DispatchQueueRef _pairingServerQueue;
  platform::DispatchQueueRef _registryServerQueue;
  std::shared_ptr<VKQLNServer> _pairingServer;
  std::shared_ptr<VKQLNServer> _registryServer;
  // The client whose advertise-and-pair request was accepted last.
  std::weak_ptr<VKPairingProxy> _pairingRequestClient;
  // Who is connected to either listener (any thread, under the lock).
  mutable std::mutex _connectedClientsLock;
  std::vector<std::pair<const void*, VKClientInfo>> _connectedClients;
  ProcessKiller _processKiller;
  platform::usernotification::UserNotificationRef _runVarloDialog;
  platform::usernotification::ResponseSourceRef _runVarloDialogRunLoopSource;

  // The remote version overrides, read once per process.
  std::optional<std::pair<std::optional<int64_t>, std::optional<int64_t>>> _remoteVersionOverrides;

  std::function<void()> _stateSavedObserver;

  // The foundation's alert engine, sync power assertion and paired-sync notifier, as the
  // entry made them (each may be none in a test).
  const VKFoundationProcessObjects _processObjects;
  // Made with the first daemon of the process and kept by every later one.
  const std::shared_ptr<EPVeskRegistryStatusCodeElection> _statusCodeElection;
};

