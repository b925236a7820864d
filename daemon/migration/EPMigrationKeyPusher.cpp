/*
 * Brings a watch's migration key up to date by comparing the revision the watch reports with the
 * version in the keychain. Registry diffs, lock notifications, sync status and key availability
 * all lead to update, which records the moment in a Snapshot and queues decide. There a gate
 * either releases key, transaction and notification tokens, or lets the key be fetched, awaited
 * and sent, ending in finishPush. The working state belongs to _queue, so callbacks from elsewhere
 * hop onto it with copied values. A separate path tags Bluetooth peripherals and then forces a
 * keychain backup.
 */
#include "daemon/migration/EPMigrationKeyPusher.h"

#include "daemon/bluetooth/EPPeripheralProcessor.h"
#include "daemon/foundation/VKCapabilitySet.h"
#include "daemon/foundation/VKQueue.h"
#include "framework/veskregistry/VKDevicePropertyKeys.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/homescreen/homescreen.h"
#include "platform/keybag/keybag.h"
#include "platform/keychainsync/keychainsync.h"
#include "platform/notify/notify.h"
#include "platform/runtime/date.h"

namespace {

// The identifier of a UUID-valued property, also when stored as text.
std::optional<platform::UUID> uuidValue(const platform::Value* value) {
  if (!value) return std::nullopt;
  if (auto uuid = value->asUUID()) return *uuid;
  if (auto text = value->asString()) return platform::UUID::fromString(*text);
  return std::nullopt;
}

// Accepts the capabilities as a set or as an array. An entry that cannot be read as a UUID yields
// an empty optional, which equals no capability, so odd entries are passed over.
bool hasCapability(const platform::Value* capabilities, const platform::UUID& capability) {
  if (!capabilities) return false;
  auto matches = [&](const platform::Value& v) { return uuidValue(&v) == capability; };
  if (auto set = capabilities->asSet()) {
    for (const auto& v : *set) {
      if (matches(v)) return true;
    }
  }
  if (auto array = capabilities->asArray()) {
    for (const auto& v : *array) {
      if (matches(v)) return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<EPMigrationKeyPusher> EPMigrationKeyPusher::initWithRegistry_keymaster_keychainSyncStatusManager_keyBag_keychainSync(
    std::shared_ptr<VKRegistryServer> registry, std::shared_ptr<EPKeymaster> keymaster,
    std::shared_ptr<VKKeychainSyncStatusManager> keychainSyncStatusManager,
    std::shared_ptr<platform::keybag::KeyBag> keyBag, std::shared_ptr<platform::keychainsync::KeychainSync> keychainSync) {
  auto pusher = std::make_shared<EPMigrationKeyPusher>(std::move(registry), std::move(keymaster),
                                                       std::move(keychainSyncStatusManager), std::move(keyBag),
                                                       std::move(keychainSync));
  // Kept out of the constructor because install needs weak_from_this and shared_from_this, which
  // work only once a shared_ptr owns the object.
  pusher->install();
  return pusher;
}

// _sequence is built from _queue, and members are initialised in the order the class declares
// them, so _queue has to be declared before _sequence.
EPMigrationKeyPusher::EPMigrationKeyPusher(std::shared_ptr<VKRegistryServer> registry,
                                           std::shared_ptr<EPKeymaster> keymaster,
                                           std::shared_ptr<VKKeychainSyncStatusManager> keychainSyncStatusManager,
                                           std::shared_ptr<platform::keybag::KeyBag> keyBag,
                                           std::shared_ptr<platform::keychainsync::KeychainSync> keychainSync)
    : _registry(std::move(registry)),
      _keymaster(std::move(keymaster)),
      _keychainSyncStatusManager(std::move(keychainSyncStatusManager)),
      _keyBag(std::move(keyBag)),
      _keychainSync(std::move(keychainSync)),
      _prefs(VKPreferences::initWithDomain(kPreferencesDomain)),
      _queue(VKQueue::registryDaemonQueue()->queue()),
      _sequence("EPMigrationKeyPusher", _queue) {}

void EPMigrationKeyPusher::install() {
  std::weak_ptr<EPMigrationKeyPusher> weak = weak_from_this();
  if (_registry) {
    // The observer holds a weak pointer, so being registered does not keep the pusher alive; a
    // diff that arrives after its end is dropped.
    _diffObserverToken = _registry->addDiffObserverWithWriteBlock(
        [weak](const VKDeviceCollectionDiff& diff, const VKRegistryServer::Collection& collection,
               const VKRegistryServer::Store&, const VKRegistryServer::History&) {
          if (auto self = weak.lock()) self->registryDidChange(diff, collection);
        });
  }
  // Queued, not called, because update checks that it runs on _queue and install may be called
  // from elsewhere.
  _queue->async([weak] {
    if (auto self = weak.lock()) self->update();
  });
  // Last: an observer added after a first answer is told at once, and that runs update.
  if (_keychainSyncStatusManager) _keychainSyncStatusManager->addObserver(shared_from_this());
}

EPMigrationKeyPusher::~EPMigrationKeyPusher() {
  unregisterForNotifications();
  if (_registry && _diffObserverToken) _registry->removeDiffObserver(_diffObserverToken);
  if (_keychainSyncStatusManager) _keychainSyncStatusManager->removeObserver(this);
  if (_key) _key->invalidate();
}

// On the registry's queue.
void EPMigrationKeyPusher::registryDidChange(const VKDeviceCollectionDiff& diff,
                                             const VKRegistryServer::Collection& collection) {
  std::weak_ptr<EPMigrationKeyPusher> weak = weak_from_this();
  // Without an active device the lookup is skipped and counts as not found, which leads to the
  // second half of this method.
  const std::optional<platform::UUID> activeID = collection ? collection->activeDeviceID() : std::nullopt;
  const auto activeDiff = activeID ? diff.diffs().find(*activeID) : diff.diffs().end();
  if (activeDiff != diff.diffs().end()) {
    bool paired = false;
    if (auto device = collection->objectForKeyedSubscript(*activeID)) paired = device->isPaired();
    bool capabilitiesChanged = false;
    if (const auto& deviceDiff = activeDiff->second.diff()) {
      capabilitiesChanged = deviceDiff->diffProperties().count(_VKDevicePropertyCapabilities) > 0;
    }
    // Only copied facts cross to _queue, as the collection is for use during this callback. The
    // active ID is stored even when no check is forced; otherwise the next diff that leaves this
    // device out would take its ID for a change of watch.
    _queue->async([weak, activeID, paired, capabilitiesChanged] {
      auto self = weak.lock();
      if (!self) return;
      if (paired || capabilitiesChanged) {
        self->forcedUpdate(
            "EPMigrationKeyPusher: Looks like the device registry has updated the pairing state- going to check if we "
            "need to push the key");
      }
      self->_lastActiveDeviceID = activeID;
    });
    return;
  }
  // The active device is not in the diff here, so what matters is whether it is another one than
  // before. The comparison waits for _queue because _lastActiveDeviceID is used there. Going from
  // watch A to B forces one check; a diff that leaves A active forces none.
  _queue->async([weak, activeID] {
    auto self = weak.lock();
    if (!self || self->_lastActiveDeviceID == activeID) return;
    self->_lastActiveDeviceID = activeID;
    self->forcedUpdate(
        "EPMigrationKeyPusher: Looks like the device registry has updated the active state- going to check if we need "
        "to push the key");
  });
  // Each capability change that is reported queues its own forced check. The outer block uses weak
  // by reference and so must run before this method returns; the inner one takes a copy because it
  // runs later.
  VKMutableDeviceCollection::parseDiff_forPropertyChange_withBlock(
      diff, _VKDevicePropertyCapabilities,
      [&](const platform::UUID&, VKChangeType, const std::optional<platform::Value>&) {
        _queue->async([weak] {
          if (auto self = weak.lock()) {
            self->forcedUpdate(
                "EPMigrationKeyPusher: Looks like the device registry has updated the capabilities- going to check if "
                "we need to push the key");
          }
        });
      });
}

// Sets the flag before update, since the decide that update queues will read it. The first decide
// to run uses it up, and a closed gate clears it too, so an old force does not trigger a push
// later on.
void EPMigrationKeyPusher::forcedUpdate(const char* line) {
  vk_daemon_log()->logDefault(line);
  _flagsUpdatedForcePush = true;
  update();
}

// Detects changes by comparing with the previous call, so each one shows in a single snapshot:
// locked, unlocked, unlocked gives justUnlocked as false, true, false. It only gathers facts;
// acting on them is left to decide.
void EPMigrationKeyPusher::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  Snapshot snapshot;
  const bool uiUnlocked = isUIUnlocked();
  snapshot.uiJustUnlocked = uiUnlocked && !_wasUIUnlocked;
  _wasUIUnlocked = uiUnlocked;

  const int32_t lockState = _keyBag->extendedLockState();
  // A phone about to lock still counts as unlocked, so moving between these two states is not
  // taken for a new unlock.
  const bool unlocked = lockState == platform::keybag::kExtendedLockStateUnlocked ||
                        lockState == platform::keybag::kExtendedLockStateUnlockedLockPending;
  snapshot.justUnlocked = unlocked && !_wasUnlocked;
  _wasUnlocked = unlocked;
  // Not part of unlocked above: a phone without a passcode has no keybag unlock to wait for, so
  // decide pairs this with the UI unlock instead.
  snapshot.noPasscode = lockState == platform::keybag::kExtendedLockStateNoPasscode;

  if (_registry) {
    // The block fills the local snapshot by reference, and the lines after it depend on the
    // result, so it has to finish before the call returns.
    _registry->grabRegistryWithReadBlock([&](const VKRegistryServer::Collection& collection,
                                             const VKRegistryServer::Store& store) {
      _secureProperties = store;
      auto device = collection ? collection->activeDevice() : nullptr;
      // Leaves the pairing ID empty, which makes shouldConfirmKeyForWatch answer false below.
      if (!device) return;
      snapshot.paired = device->isPaired();
      snapshot.pairingID = device->pairingID();
      snapshot.supportsMigration =
          hasCapability(device->valueForProperty(_VKDevicePropertyCapabilities), VKMigrationCapability());
      if (const auto* revision = device->valueForProperty(_VKDevicePropertyMigrationKeyRevision)) {
        if (auto number = revision->asInt64()) snapshot.keyRevision = *number;
      }
      snapshot.bluetoothID = uuidValue(device->valueForProperty(_VKDevicePropertyBluetoothIdentifier));
    });
  }
  snapshot.checkDue = shouldConfirmKeyForWatch(snapshot.pairingID);
  if (snapshot.checkDue) {
    vk_daemon_log()->logDefault("EPMigrationKeyPusher: Key check is due; searching the keychain for a new key to push to the watch");
  }

  std::weak_ptr<EPMigrationKeyPusher> weak = weak_from_this();
  // The snapshot goes by value because the _was members have already moved on; reading them again
  // in decide would lose the unlock just seen. Queuing also keeps decide outside the registry's
  // read block.
  _queue->async([weak, snapshot] {
    if (auto self = weak.lock()) self->decide(snapshot);
  });
}

// Runs once per update and picks up wherever the push stands. Without a key it needs a reason to
// fetch one; with a key in hand it goes straight to the key's availability, which is how a later
// delegate call carries the push forward.
void EPMigrationKeyPusher::decide(const Snapshot& s) {
  auto log = vk_daemon_log();
  // The sync check may wait for a first answer: ask it only for a watch that could take a key.
  bool gate = s.paired && s.supportsMigration;
  gate = gate && _keychainSyncStatusManager && _keychainSyncStatusManager->enabled();
  // Revision 0 opens the gate whatever the last check date. Revision 5 opens it only when a check
  // is due, and keeps it closed while the last one is recent.
  gate = gate && (s.keyRevision == 0 || s.checkDue);
  if (!gate) {
    // A closed gate undoes everything an open one may have started, so a watch that is unpaired or
    // already served leaves no key, transaction or notification behind. Each step does no harm if
    // there is nothing to release.
    _flagsUpdatedForcePush = false;
    _transaction.reset();
    dropKey();
    _sendingTheKey = false;
    unregisterForNotifications();
    return;
  }

  registerForNotifications();
  // Held over several rounds of update and decide until finishPush or a closed gate lets it go, so
  // an existing one is kept.
  if (!_transaction) _transaction = VKOSTransaction::transactionWithName(kTransactionName);
  const char* reason = nullptr;
  // The first match wins. The force is cleared as it is used, so the rounds that follow need a
  // reason of their own.
  if (_flagsUpdatedForcePush) {
    _flagsUpdatedForcePush = false;
    reason = "EPMigrationKeyPusher: Pushing migration key because something changed in the registry";
  } else if (s.noPasscode && s.uiJustUnlocked) {
    reason = "EPMigrationKeyPusher: Pushing migration key because there is no passcode and we've become UI Unlocked";
  } else if (s.justUnlocked) {
    reason = "EPMigrationKeyPusher: Pushing migration key because the phone has become unlocked";
  }
  if (reason) {
    log->logDefault(reason);
    log->logDefault("EPMigrationKeyPusher: Trying to grab the key");
    // Passing itself as delegate brings resourceAvailabilityDidChange back here when the key's
    // state changes. A key already requested is kept, so a second reason does not start a second
    // request.
    if (!_key && _keymaster) _key = _keymaster->newKeyWithDelegate(shared_from_this());
  }
  if (!_key) return;

  switch (_key->availability()) {
    case EPResourceAvailabilityResourceIsAvailable: {
      if (!s.bluetoothID) {
        dropKey();
        return;
      }
      // Other events can bring decide here again while a send is under way; this stops them from
      // sending the key twice.
      if (_sendingTheKey) return;
      _sendingTheKey = true;
      auto record = _key->key();
      // A missing record counts as version 0, so it matches a watch that reports revision 0 and
      // nothing is sent.
      const int64_t keyVersion = record ? record->keyVersion() : 0;
      log->logDefault("EPMigrationKeyPusher: Watch has key %lx. Keychain key version is %lx",
                      static_cast<long>(s.keyRevision), static_cast<long>(keyVersion));
      // Compares for difference, not for newer: a watch at 5 with a keychain at 4 is sent the key
      // just like a watch at 4 with a keychain at 5.
      if (s.keyRevision != keyVersion) {
        log->logDefault("EPMigrationKeyPusher: Version mismatch; sending the key");
        std::weak_ptr<EPMigrationKeyPusher> weak = weak_from_this();
        // Copied because s is gone by the time the completion runs. The active watch may have
        // changed by then, and the check date must go to the watch this push was meant for.
        const auto pairingID = s.pairingID;
        sendMessageToWatch_withCompletion(*s.bluetoothID, [weak, pairingID] {
          if (auto self = weak.lock()) self->finishPush(pairingID);
        });
      } else {
        finishPush(s.pairingID);
      }
      return;
    }
    case EPResourceAvailabilityResourceWillNotBecomeAvailable:
      dropKey();
      return;
    default:
      // The key is kept on purpose: dropping it here would also drop the request whose answer is
      // awaited.
      log->logDefault("EPMigrationKeyPusher: Haven't gotten the unlock assertion yet");
      return;
  }
}

// Common end for a sent key and for one that already matched. Recording the date makes the next
// check fall due only after the interval; a watch with no pairing ID gets no date. The transaction
// goes last, after the date is written.
void EPMigrationKeyPusher::finishPush(const std::optional<platform::UUID>& pairingID) {
  dropKey();
  _sendingTheKey = false;
  if (pairingID) didConfirmKeyForWatch(*pairingID);
  _transaction.reset();
}

void EPMigrationKeyPusher::dropKey() {
  if (!_key) return;
  // Moves the key out of the member before invalidating it, so a call that comes back in meanwhile
  // finds no key and cannot invalidate it again.
  auto key = std::move(_key);
  _key.reset();
  key->invalidate();
}

// Called in each round with an open gate; the tokens make repeats harmless, as only a missing one
// is registered. Handlers are delivered on _queue, which the sequence check in update requires.
void EPMigrationKeyPusher::registerForNotifications() {
  VESK_CHECK_SEQUENCE(_sequence);
  auto log = vk_daemon_log();
  std::weak_ptr<EPMigrationKeyPusher> weak = weak_from_this();
  if (_uiUnlockedNotifyToken == platform::notify::kInvalidToken) {
    const uint32_t status = platform::notify::registerDispatch(
        platform::homescreen::kUILockStateNotification, &_uiUnlockedNotifyToken, _queue, [weak](int) {
          auto self = weak.lock();
          if (!self) return;
          vk_daemon_log()->logDefault("EPMigrationKeyPusher: Received the UI lock state notification");
          self->update();
        });
    if (status != platform::notify::kStatusOK) {
      // Putting the token back to invalid lets the next open gate try again, and keeps
      // isUIUnlocked and the cancel code from using a token that was not granted.
      _uiUnlockedNotifyToken = platform::notify::kInvalidToken;
      log->logError("EPMigrationKeyPusher: notify_registery_dispatch UI Unlock notification ***FAILED*** and returned %ld",
                    static_cast<long>(status));
    }
  }
  if (_keybagNotifyToken == platform::notify::kInvalidToken) {
    const uint32_t status = platform::notify::registerDispatch(
        platform::keybag::kLockStatusNotification, &_keybagNotifyToken, _queue, [weak](int) {
          auto self = weak.lock();
          if (!self) return;
          vk_daemon_log()->logDefault("EPMigrationKeyPusher: Received the keybag lock status notification");
          self->update();
        });
    if (status != platform::notify::kStatusOK) {
      _keybagNotifyToken = platform::notify::kInvalidToken;
      log->logError("EPMigrationKeyPusher: notify_registery_dispatch keybag notification ***FAILED*** and returned %ld",
                    static_cast<long>(status));
    }
  }
}

// Resets each token after cancelling it, so calling this again, as repeated closed gates do,
// cancels nothing twice.
void EPMigrationKeyPusher::unregisterForNotifications() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_uiUnlockedNotifyToken != platform::notify::kInvalidToken) {
    platform::notify::cancel(_uiUnlockedNotifyToken);
    _uiUnlockedNotifyToken = platform::notify::kInvalidToken;
  }
  if (_keybagNotifyToken != platform::notify::kInvalidToken) {
    platform::notify::cancel(_keybagNotifyToken);
    _keybagNotifyToken = platform::notify::kInvalidToken;
  }
}

// State 0 means unlocked. With no token yet, or when the state cannot be read, the answer is also
// unlocked, so a failed lookup does not hold back the push on a phone without a passcode.
bool EPMigrationKeyPusher::isUIUnlocked() {
  uint64_t state = 0;
  if (_uiUnlockedNotifyToken != platform::notify::kInvalidToken) {
    const uint32_t status = platform::notify::getState(_uiUnlockedNotifyToken, &state);
    if (status != platform::notify::kStatusOK) {
      vk_daemon_log()->logError("EPMigrationKeyPusher: notify_get_state UI Unlocked ***FAILED*** and returned %ld",
                                static_cast<long>(status));
      state = 0;
    }
  }
  return state == 0;
}

// The pairing ID is part of the key, so each pairing has its own check date and one watch's check
// does not postpone another's.
std::string EPMigrationKeyPusher::prefsKeyForPairingID(const platform::UUID& pairingID) {
  return std::string(kCheckDatePrefix) + pairingID.string();
}

// Due when no usable date is stored or the last one lies outside the interval. A date that is not
// in the past is also due: stored 1000 and now 990 gives -10, so a clock that was set back cannot
// suppress checks until it catches up.
bool EPMigrationKeyPusher::shouldConfirmKeyForWatch(const std::optional<platform::UUID>& pairingID) {
  if (!pairingID) return false;
  auto stored = _prefs ? _prefs->objectForKeyedSubscript(prefsKeyForPairingID(*pairingID)) : std::nullopt;
  std::optional<double> seconds = stored ? stored->asDouble() : std::nullopt;
  if (!seconds) return true;
  const double elapsed = platform::Date::now().timeIntervalSinceReferenceDate() - *seconds;
  return !(elapsed > 0 && elapsed <= kKeyCheckIntervalSeconds);
}

void EPMigrationKeyPusher::didConfirmKeyForWatch(const platform::UUID& pairingID) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_prefs) return;
  // Stored as seconds since the reference date, the same scale shouldConfirmKeyForWatch subtracts
  // from.
  _prefs->setObject_forKeyedSubscript(platform::Value(platform::Date::now().timeIntervalSinceReferenceDate()),
                                      prefsKeyForPairingID(pairingID));
}

void EPMigrationKeyPusher::setKeyChannel(std::shared_ptr<VKRemoteObject> channel) {
  VESK_CHECK_SEQUENCE(_sequence);
  _keyChannel = std::move(channel);
  // An ordinary update, not a forced one: a new channel alone is no reason in decide to fetch a
  // key.
  update();
}

void EPMigrationKeyPusher::sendMessageToWatch_withCompletion(const platform::UUID& bluetoothID,
                                                             std::function<void()> completion) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (_keySender) {
    _keySender(bluetoothID, std::move(completion));
    return;
  }
  if (completion) _queue->async(std::move(completion));
}

// Tags the given peripherals and, some time after that has finished, forces a backup. An empty
// list completes at once, inline, and leads to no backup. The transaction taken here spans
// tagging, delay and backup, and is released when forceSecureBackup ends.
void EPMigrationKeyPusher::tagInBluetoothWatches_withCompletion(const std::vector<platform::UUID>& peripheralIDs,
                                                                 std::function<void()> completion) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (peripheralIDs.empty()) {
    if (completion) completion();
    return;
  }
  if (!_transactionForBackup) _transactionForBackup = VKOSTransaction::transactionWithName(kBackupTransactionName);
  // The block reaches the central manager through the job that runs it.
  auto job = std::make_shared<std::weak_ptr<EPPeripheralProcessor>>();
  std::weak_ptr<EPMigrationKeyPusher> weak = weak_from_this();
  auto queue = _queue;
  *job = EPPeripheralProcessor::initWithDeviceIDs_block_completion(
      peripheralIDs,
      [job](const platform::bluetooth::PeripheralRef& peripheral) {
        vk_daemon_log()->logDefault("Tagging peripheral (%@) as Orvix Watch", peripheral->identifier().string());
        // The job holds its processor weakly, so the block does not keep the processor that runs
        // it alive. Each step may come up empty, in which case the peripheral is simply not
        // tagged.
        auto processor = job->lock();
        auto central = processor ? processor->centralManager() : nullptr;
        auto manager = central ? central->manager() : nullptr;
        auto agent = manager ? manager->sharedPairingAgent() : nullptr;
        if (agent) agent->tagPeer(peripheral, kWatchPeripheralTag);
      },
      [weak, queue, completion = std::move(completion)] {
        // The delay is given in nanoseconds: 2 seconds would be 2000000000. The completion below
        // does not wait for it, so the caller hears that tagging is done, not that the backup is.
        queue->after(static_cast<int64_t>(kSecureBackupDelaySeconds * 1e9), [weak] {
          if (auto self = weak.lock()) self->forceSecureBackup();
        });
        if (completion) completion();
      });
}

// Starts a backup on a utility queue and returns to _queue for the clean-up, so the daemon's queue
// is not held up while it runs.
void EPMigrationKeyPusher::forceSecureBackup() {
  VESK_CHECK_SEQUENCE(_sequence);
  auto log = vk_daemon_log();
  // The member doubles as the mark of a running backup. A second call gives up here and leaves the
  // shared transaction to the backup already under way.
  if (_secureBackupManager) {
    log->logError("Secure backup already running!");
    return;
  }
  log->logDefault("Forcing secure backup");
  auto service = _keychainSync;
  _secureBackupManager = service;
  std::weak_ptr<EPMigrationKeyPusher> weak = weak_from_this();
  auto queue = _queue;
  auto utility = platform::DispatchQueue::global(-2);
  utility->async([weak, queue, service, utility] {
    service->performSecureBackup(utility, [weak, queue](const platform::ErrorRef& error) {
      if (error) {
        vk_daemon_log()->logError("Error %@ forcing secure backup", error->safeDescription());
      } else {
        vk_daemon_log()->logDefault("Secure backup successfully forced");
      }
      // The result arrives on another queue, so the members are cleared back on _queue. That
      // happens after an error as well; otherwise one failed backup would block all later ones and
      // hold the transaction.
      queue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->_secureBackupManager.reset();
        self->_transactionForBackup.reset();
      });
    });
  });
}

// Tells nothing about the new state itself; the round started here reads it again from the key in
// decide.
void EPMigrationKeyPusher::resourceAvailabilityDidChange(const EPResourceRef&) {
  VESK_CHECK_SEQUENCE(_sequence);
  update();
}

// The new value is ignored because decide asks the manager itself. Sync being turned off thus
// closes the gate and releases whatever was held.
void EPMigrationKeyPusher::keychainSyncStatusDidChange(bool) {
  VESK_CHECK_SEQUENCE(_sequence);
  update();
}
