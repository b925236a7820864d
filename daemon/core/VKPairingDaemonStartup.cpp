// The start-up chain: S0 to S4 on the registry daemon queue, the Bluetooth
// initialisation whose first known state starts the launch continuation, the store
// clean-up, the launch event streams, the notify tokens, enabling a state machine and
// the first-unlock gate.

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/bluetooth/VKExtensiblePair.h"
#include "daemon/core/VKDaemonRecoveryStepFactory.h"
#include "daemon/core/VKPairingDaemon.h"
#include "daemon/core/VKPairingDaemonSupport.h"
#include "daemon/core/VKTermsAcknowledgementRegistryService.h"
#include "daemon/core/VKTermsRegistryLookups.h"
#include "daemon/foundation/VKDataFileHelpers.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKPowerAssertion.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/foundation/VKQueue.h"
#include "daemon/foundation/VKRepeatingAlertEngine.h"
#include "daemon/foundation/VKRootCommander.h"
#include "daemon/foundation/VKSimpleReferenceCounter.h"
#include "daemon/foundation/VKSyncPowerAssertion.h"
#include "daemon/messaging/VKConnectivityPublisher.h"
#include "daemon/migration/VKDataFileHistoryHelpersMigration.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKPairingProxy.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/launch/launch.h"
#include "platform/notify/notify.h"

using namespace vk_daemon_support;

namespace {

constexpr const char* kSetupDoneEvent = "com.orvix.mauvelbuddy.setupdone";
constexpr double kLastUnpairAlertDelaySeconds = 30;

}  // namespace

// ---------------------------------------------------------------------------------------
// S0 to S4

void VKPairingDaemon::startUpChainS1() {
  // S1 wires up the daemon's helpers, holds back two queues and ends in the store clean-up, whose
  // completion starts S2. The delegates are set before the work that may call them.
  auto queue = daemonQueue()->queue();
  // Clients may connect from the start; their requests wait on the pairing queue.
  makeClientListeners();
  // The tick conversion of this platform's monotonic clock is nanoseconds, one to one.
  _timebase = {1, 1};
  _statusCodeElection->setDelegate(self());
  VKPowerAssertionActivity::addActivityGroup({"migrationRetryWrapper"});
  _ep = VKExtensiblePair::initWithFactory(EPFactory::sharedFactoryWithQueue(queue),
                                          _facilities.bluetooth.deviceAttributes,
                                          std::make_shared<VKDaemonRecoveryStepFactory>(_facilities.stateMachine));
  if (_ep) _ep->setDelegate(self());
  // An "init" transaction taken earlier is kept rather than replaced.
  if (!_transactionForInit) _transactionForInit = VKOSTransaction::transactionWithName("init");
  // The legacy import ran before the registry opened (see init), so the history it
  // writes is the one the registry read.
  _connectivityPublisher = VKConnectivityPublisher::init();
  if (auto bulletins = VKQueue::nearbyWatchBulletinQueue()) {
    bulletins->dispatchAsync([] {
      vk_daemon_log()->logError("nearby-watch bulletins (\"com.orvix.veskregistry-qws-alert\") are not available "
                                "in this daemon yet");
    });
  }
  // Suspensions of a dispatch queue are counted, so the flag keeps a second pass from adding one
  // that a single resume could not undo.
  if (!_delayPairingRequestQueueSuspended) {
    _delayPairingRequestQueueSuspended = true;
    VKQueue::delayPairingRequestQueue()->suspend();
  }
  // The flag is the other half of the resume in startFirstUnlockQueueIfNotAlreadyUnlocked, which
  // resumes the queue if this flag is set and then clears it.
  if (!_holdsFirstUnlockQueue) {
    _holdsFirstUnlockQueue = true;
    VKQueue::firstUnlockQueue()->suspend();
  }

  // The commander must exist before the clean-up at the end of this method. Without one,
  // cleanupPairingStoreWithCompletion completes straight away and cleans nothing.
  _rootCommander = std::make_shared<VKRootCommander>();
  std::weak_ptr<VKPairingDaemon> weak = self();
  _rootCommander->checkIfFlaggedForRecoveryWithQueue_completion(
      queue, [weak](bool flagged, const platform::ErrorRef&) {
        auto self = weak.lock();
        // In an automated run the recovery flag is not passed on to the pair object.
        if (!self || _VKIsAutomated()) return;
        if (self->_ep) self->_ep->setPostFailsafeObliteration(flagged);
      });

  // unarchiveDeviceHistory: the mirrored device's capabilities go to the property
  // monitor once protected data can be read.
  VKQueue::firstUnlockQueue()->dispatchAsync([weak] {
    // The block waits on the suspended queue and reads the mirror when it runs, not when it is
    // queued. An active device that S2 puts into the mirror in the meantime is therefore seen.
    auto self = weak.lock();
    if (!self || !self->_localProperties || !self->_mirrorOfActiveDevice) return;
    if (auto capabilities = self->_mirrorOfActiveDevice->objectForKeyedSubscript(_VKDevicePropertyCapabilities))
      self->_localProperties->setPhoneCapabilities(capabilities->value());
  });

  _terms = VKTermsAcknowledgementRegistryService::sharedInstance();
  if (!_termsLookups) _termsLookups = std::make_shared<VKTermsRegistryLookups>(self(), queue);
  // The lookups are attached before resume, so the service has a delegate from the moment it
  // starts working.
  _terms->setDelegate(_termsLookups);
  _terms->resume();

  // The clean-up's error is dropped on purpose of the chain: S2 starts whether or not the store
  // could be cleaned.
  cleanupPairingStoreWithCompletion([weak](const platform::ErrorRef&) {
    if (auto self = weak.lock()) self->startUpChainS2();
  });
}

void VKPairingDaemon::startUpChainS2() {
  // The update-mode scan is empty on this side.
  setUpHistoryCompletionBlocks();
  // This empties the list of Bluetooth init blocks, so it must run before S3 adds the block that
  // starts the launch continuation. In the reverse order that block would be lost and the launch
  // would stop there.
  allocateDictionaries();
  std::weak_ptr<VKPairingDaemon> weak = self();
  grabRegistryWithReadBlock([weak](const Collection& collection, const Store&) {
    if (auto self = weak.lock()) self->updateMirrorWithCollection(*collection);
  });
  // The read waits for its block, so the registry's answer is in the mirror by now.
  continueOnDaemonQueue([weak] {
    // S3 runs at once if this is already the daemon queue, and is posted there otherwise.
    if (auto self = weak.lock()) self->startUpChainS3();
  });
}

void VKPairingDaemon::startUpChainS3() {
  std::weak_ptr<VKPairingDaemon> weak = self();
  initBluetoothWithBlock([weak] {
    // S4: the first known Bluetooth state starts the launch continuation, once.
    daemonQueue()->dispatchAsync([weak] {
      auto self = weak.lock();
      // The init block list is emptied as it is taken, and this flag additionally guards the
      // continuation, so a second post finds it set and returns.
      if (!self || self->_launchContinuationQueued) return;
      self->_launchContinuationQueued = true;
      self->onLaunchContinueUntilIdle();
    });
  });
  // The listener does not wait for Bluetooth. The continuation above is posted rather than called,
  // so this line still comes first when the Bluetooth state is known immediately.
  qlnStartListener();
}

void VKPairingDaemon::qlnStartListener() {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon qlnStartListener]");
  auto delayed = VKQueue::delayPairingRequestQueue()->queue();
  std::weak_ptr<VKPairingDaemon> weak = self();
  auto monitoring = [weak](const VKSimpleReferenceCounter::Object& object) {
    // The cast is unchecked, so objects added to these counters must be VKPairingProxy instances.
    if (auto self = weak.lock()) self->updateMonitoringOfClient(std::static_pointer_cast<VKPairingProxy>(object));
  };
  // The helper captures by reference and must not outlive this call. The counters it returns hold
  // the monitoring block by value.
  auto counter = [&](platform::Block freeBlock, platform::DispatchQueueRef queue, bool async) {
    auto made = VKSimpleReferenceCounter::initWithAllocateBlock_freeBlock_queue_async(nullptr, std::move(freeBlock),
                                                                                      std::move(queue), async);
    // Adding and removing run the same block, so a client's monitoring is worked out afresh in
    // both directions.
    made->setDidAddBlock(monitoring);
    made->setDidRemoveBlock(monitoring);
    return made;
  };
  // Existing counters are kept, so a repeated call does not forget clients that are already
  // registered.
  if (!_pairingClients) _pairingClients = counter(nullptr, delayed, true);
  if (!_discoveringClients) {
    _discoveringClients = counter([weak] { if (auto self = weak.lock()) self->forceEndDiscovery(); }, delayed, true);
  }
  if (!_advertisingClients) {
    _advertisingClients = counter([weak] { if (auto self = weak.lock()) self->forceEndAdvertising(); }, delayed, true);
  }
  _switchAssertionClientAssertionIDs.clear();
  // Unlike the other three, this counter gets no queue and is not asynchronous.
  if (!_switchAssertionClients) _switchAssertionClients = counter(nullptr, nullptr, false);
  // The pairing queue opens after the counters exist, because the waiting client requests may use
  // them. The flag allows one resume, which keeps the suspend count balanced.
  if (!_openedPairingQueue) {
    _openedPairingQueue = true;
    VKQueue::qlnPairingQueue()->resume();
  }
  // The notification goes out last, so a client that answers it at once meets an open queue.
  platform::notify::post(VKRestartedKestroNotification);
}

// ---------------------------------------------------------------------------------------
// Bluetooth

void VKPairingDaemon::initBluetoothWithBlock(Completion block) {
  vk_daemon_log()->logDefault("initBluetoothWithBlock(%@)", block ? "block" : "no block");
  // The block is stored before the peripheral manager is created. The state may be known by the
  // last line of this method, and a block added after that would wait for a later state change.
  if (block) addBluetoothInitBlock(std::move(block));
  _peripheral = platform::bluetooth::PeripheralManager::create(
      std::static_pointer_cast<platform::bluetooth::PeripheralManagerDelegate>(self()), daemonQueue()->queue());
  updateFromBTState();
}

// This form serves callers that have changed the machine rather than the radio. It replays the
// current state, or 0 while there is no peripheral manager.
void VKPairingDaemon::updateFromBTState() {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon updateFromBTState]");
  updateFromBTState(_peripheral ? static_cast<int32_t>(_peripheral->state()) : 0);
}

void VKPairingDaemon::peripheralManagerDidUpdateState(const platform::bluetooth::PeripheralManagerRef& peripheral) {
  updateFromBTState(peripheral ? static_cast<int32_t>(peripheral->state()) : 0);
}

// The state is split into two questions. "Connected" decides about the pairing agent and the
// waiting init blocks, while "powered on" decides which event the active machine gets.
void VKPairingDaemon::updateFromBTState(int32_t state) {
  const bool poweredOn = isBluetoothPoweredOn(state);
  const bool connected = isBluetoothConnected(state);
  vk_daemon_log()->logDefault("connected=%@ poweredOn=%@", connected ? "YES" : "NO", poweredOn ? "YES" : "NO");
  if (connected) {
    grabPairingAgent();
    // The loop runs over a list already taken out of the daemon, so a block that registers another
    // one does not disturb the iteration.
    for (auto& block : takeBluetoothInitBlocks())
      if (block) block();
  } else {
    // Peers and dedupe entries belong to the Bluetooth session that has ended, so they are not
    // carried into the next one.
    _pairingIDToBluetoothPeer.clear();
    _bluetoothDiscoveryEventDedupe.clear();
  }
  auto state_ = _activeMachine ? _activeMachine->state() : nullptr;
  if (poweredOn) {
    // The machine hears about changes, not reports: two "on" states in a row give one bluetoothOn
    // event. The flag is set before the event, so handlers see the new value and a nested call
    // sends no second event.
    if (state_ && !state_->isBluetoothOn) {
      state_->isBluetoothOn = true;
      _activeMachine->processEvent("bluetoothOn");
    }
    // A scan that was wanted while the radio was away is started again. The device ID is copied
    // now, so a later change to the member does not alter this restart.
    if (connected && _bluetoothIsScanning) {
      std::weak_ptr<VKPairingDaemon> weak = self();
      daemonQueue()->dispatchAsync([weak, deviceID = _bluetoothIsScanningToMatchThisDeviceID] {
        if (auto self = weak.lock()) self->beginDiscovery_withDeviceIDToDiscover(true, deviceID);
      });
    }
  } else {
    _pairingIDToBluetoothPeer.clear();
    if (state_ && state_->isBluetoothOn) {
      state_->isBluetoothOn = false;
      _activeMachine->processEvent("bluetoothOff");
    }
  }
}

// ---------------------------------------------------------------------------------------
// Store clean-up, dictionaries, launch events

void VKPairingDaemon::cleanupPairingStoreWithCompletion(std::function<void(const platform::ErrorRef&)> completion) {
  std::weak_ptr<VKPairingDaemon> weak = self();
  // A record that is neither active, paired nor archived is left off the keep list that goes to
  // the root commander.
  grabHistoryWithReadBlock([weak, completion](const History& history) {
    std::vector<platform::UUID> keep;
    const auto& collection = history->deviceCollection();
    for (const auto& id : collection->pairingIDs()) {
      auto device = collection->objectForKeyedSubscript(id);
      if (device && (device->isActive() || device->isPaired() || device->isArchived())) keep.push_back(id);
    }
    // The index is read in the same block as the list, so both describe one state of the history.
    const uint64_t index = history->nextIndex();
    daemonQueue()->dispatchAsync([weak, keep, index, completion] {
      auto self = weak.lock();
      if (!self) return;
      // Having no commander is reported as success, which lets the start-up chain go on.
      if (!self->_rootCommander) {
        if (completion) completion(nullptr);
        return;
      }
      self->_rootCommander->cleanupPairedStoreWithUUIDs_withIndex_withQueue_withCompletion(
          keep, index, daemonQueue()->queue(), [completion](const platform::ErrorRef& error) {
            if (completion) completion(error);
          });
    });
  });
}

void VKPairingDaemon::allocateDictionaries() {
  // The returned blocks are dropped without being run; taking them is how the list is emptied.
  takeBluetoothInitBlocks();
  {
    // The inner braces release the lock before the other tables are cleared.
    std::lock_guard lock(_bluetoothUnpairBlockSetsLock);
    _bluetoothUnpairBlockSets.clear();
  }
  _pairingIDToBluetoothPeer.clear();
  _unpairDevicesCompletionBlocks.clear();
}

void VKPairingDaemon::ackQLNEvents() {
  std::weak_ptr<VKPairingDaemon> weak = self();
  platform::launch::setStreamHandler(
      platform::launch::kNotificationMatchingStream, daemonQueue()->queue(),
      [weak](const platform::Value::Dictionary& event) {
        // An event without a name, or whose name is not a string, is ignored like any other event
        // that is not the setup-done one.
        auto it = event.find(platform::Value(platform::launch::kEventNameKey));
        const std::string* name = it == event.end() ? nullptr : it->second.asString();
        if (!name || *name != kSetupDoneEvent) return;
        vk_daemon_log()->logDefault("Buddy setup done notification received");
        daemonQueue()->dispatchAfter_withBlock(kLastUnpairAlertDelaySeconds, [weak] {
          auto self = weak.lock();
          if (!self || self->_lastUnpairAlertDismissed) return;
          // The last-unpair alert is never shown on this side.
        });
      });
  // The device stream gets a handler that accepts its events and does nothing with them.
  platform::launch::setStreamHandler(platform::launch::kDeviceAttributeStream, daemonQueue()->queue(),
                                     [](const platform::Value::Dictionary&) {});
}

// ---------------------------------------------------------------------------------------
// Enabling a state machine

void VKPairingDaemon::enableStateMachineWithBlock(Completion block) {
  vk_daemon_log()->logDefault("%s: trace", "-[VKPairingDaemon enableStateMachineWithBlock:]");
  // The cloud and class A devices are read for the log line alone. The class C and class D devices
  // also feed the readiness update below.
  auto cloud = _mxrServiceCloud ? _mxrServiceCloud->defaultPairedDevice() : nullptr;
  auto classA = _mxrServiceClassA ? _mxrServiceClassA->defaultPairedDevice() : nullptr;
  auto classC = _mxrServiceClassC ? _mxrServiceClassC->defaultPairedDevice() : nullptr;
  auto classD = _mxrService ? _mxrService->defaultPairedDevice() : nullptr;
  auto shown = [](const VKImmutableMXRDeviceRef& device) { return device ? "account+device" : "no"; };
  vk_daemon_log()->logDefault("enableStateMachine- (cloud:%@ classA:%@) classC:%@ classD:%@", shown(cloud),
                              shown(classA), shown(classC), shown(classD));
  _updateMXRIsReadyWithClassCDevice_andClassDDevice(classC, classD);
  // The Bluetooth state is brought up to date before resume, so the machine does not start on an
  // old value.
  updateFromBTState();
  if (_activeMachine) _activeMachine->setDelegate(self());
  if (_activeRecoveryManager) _activeRecoveryManager->setDelegate(self());
  if (_activeMachine) _activeMachine->resume();
  _isStateMachineEnabled = true;
  // The block goes along with the state notification. The end of a switch relies on this to
  // release its status vote after the machine is enabled.
  notifyStateChangedWithCompletion(std::move(block));
}

// ---------------------------------------------------------------------------------------
// Notify tokens

int32_t VKPairingDaemon::getNotifyTokenWithName(const std::string& name) {
  // The value -1 marks a missing token throughout: it is returned on failure, and the update and
  // read methods test for it.
  int token = -1;
  if (platform::notify::registerCheck(name, &token) != platform::notify::kStatusOK) {
    vk_daemon_log()->logDefault("Failed to get notify token for %@", name);
    return -1;
  }
  return token;
}

// With alwaysPost false, a value equal to the stored one causes no write and no post: 3 over 3
// returns early, 4 over 3 goes through. If the stored value cannot be read, the update goes ahead.
void VKPairingDaemon::updateNotifyToken_withValue_withNotificationName_alwaysPost(int32_t token, uint64_t value,
                                                                                 const std::string& name,
                                                                                 bool alwaysPost) {
  if (token == -1) {
    vk_daemon_log()->logError("Can't update token %@, == NOTIFY_TOKEN_INVALID", std::to_string(token));
    return;
  }
  if (!alwaysPost) {
    uint64_t current = 0;
    if (platform::notify::getState(token, &current) == platform::notify::kStatusOK && current == value) {
      vk_daemon_log()->logDefault("Skipping token %@ update, looks like it is already set to value %lld",
                                  std::to_string(token), static_cast<long long>(value));
      return;
    }
  }
  vk_daemon_log()->logDefault("Updating token %@ with value %lld", std::to_string(token),
                              static_cast<long long>(value));
  // The state is written before the post, so a listener woken by the name reads the new value.
  platform::notify::setState(token, value);
  platform::notify::post(name);
}

// This form posts even when the value has not changed.
void VKPairingDaemon::updateNotifyToken_withValue_withNotificationName(int32_t token, uint64_t value,
                                                                      const std::string& name) {
  updateNotifyToken_withValue_withNotificationName_alwaysPost(token, value, name, true);
}

// The result 0 can mean a stored zero, an invalid token or a failed read, and callers cannot tell
// these apart.
uint64_t VKPairingDaemon::readNotifyToken(int32_t token) {
  uint64_t state = 0;
  if (token == -1 || platform::notify::getState(token, &state) != platform::notify::kStatusOK) return 0;
  return state;
}

// ---------------------------------------------------------------------------------------
// Secure data and the first-unlock gate

VKRegistryServer::ObserverToken VKPairingDaemon::addSecurePropertiesObserverWithReadBlock(
    SecurePropertiesObserver observer) {
  std::weak_ptr<VKPairingDaemon> weak = self();
  return VKRegistryServer::addSecurePropertiesObserverWithReadBlock(
      [weak, observer](const Collection& collection, const Store& store, const History& history) {
        auto self = weak.lock();
        // While the secure migration is outstanding, the observer is held back. The migration runs
        // in a history write block, and the observer is then called with a fresh registry read.
        if (self && VKDataFileHelpers::isWaitingForSecureMigration()) {
          self->grabHistoryWithWriteBlock([weak, observer, history](const History& written, const Store& secure) {
            // Without a secure store nothing is migrated, yet the observer is still called below.
            if (secure) VKDataFileHelpers::migrateFromPreQuickSwitchSecure_withSecureProperties(*written, *secure);
            if (auto self = weak.lock()) {
              // The collection and store passed to the first call predate the migration, so they
              // are read again. The history is the one from that first call.
              self->grabRegistryWithReadBlockAsync([observer, history](const Collection& fresh, const Store& store) {
                if (observer) observer(fresh, store, history);
              });
            }
            return std::nullopt;
          });
          // Returning here keeps the observer from also being called with the data from before the
          // migration.
          return;
        }
        if (observer) observer(collection, store, history);
      });
}

// The secure observer's call serves as the sign that protected data can be read. The work then
// moves to the daemon queue.
void VKPairingDaemon::startFirstUnlockQueueIfNotAlreadyUnlocked() {
  std::weak_ptr<VKPairingDaemon> weak = self();
  addSecurePropertiesObserverWithReadBlock([weak](const Collection&, const Store&, const History&) {
    daemonQueue()->dispatchAsync([weak] {
      auto self = weak.lock();
      if (!self) return;
      if (!self->_isDeviceUnlocked) {
        self->_isDeviceUnlocked = true;
        vk_daemon_log()->logDefault("Resuming unlock queue...");
        // The queue is resumed if S1 suspended it. Clearing the flag first keeps the resume from
        // being repeated.
        if (self->_holdsFirstUnlockQueue) {
          self->_holdsFirstUnlockQueue = false;
          VKQueue::firstUnlockQueue()->resume();
        }
      }
      // This check lies outside the unlocked test, so it is repeated on later observer calls until
      // the file is there and the lock-status token can go.
      self->_hasClassAFile = VKDataFileHistoryHelpersMigration::hasClassAFile();
      if (self->_hasClassAFile && self->_lockStatusNotifyToken > 0) {
        platform::notify::cancel(self->_lockStatusNotifyToken);
        // Zero marks the token as cancelled, so a later call does not cancel it again.
        self->_lockStatusNotifyToken = 0;
      }
    });
  });
}

// The key bag is asked while the daemon's own flag is still false, so the answer can be true
// before the first-unlock queue has been resumed.
bool VKPairingDaemon::isDeviceUnlocked() {
  return _isDeviceUnlocked || _facilities.core.keyBag->hasUnlockedSinceBoot();
}
