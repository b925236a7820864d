#pragma once

// The phone side of the migration key: decides when the phone pushes its migration key
// to the paired watch, so that the watch can later check a new phone. A push is
// considered when the registry changes the active device, its paired state or its
// capabilities, when the phone unlocks, when keychain sync changes and when the key
// handle changes availability. It happens only for a paired watch with the migration
// capability while keychain sync is on, and only when the watch has no key yet or the
// periodic check (every 48 hours) is due. The watch build carries the class without
// making one; its send only reports completion. Owned by the registry daemon queue: each
// entry that changes its state checks it, and it is let go there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPKeymaster.h"
#include "daemon/bluetooth/EPResource.h"
#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKPreferences.h"
#include "daemon/migration/VKKeychainSyncStatusManager.h"
#include "daemon/messaging/VKRemoteObject.h"
#include "framework/veskregistry/VKRegistryServer.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/keybag/keybag.h"
#include "platform/keychainsync/keychainsync.h"
#include "platform/runtime/uuid.h"

class EPMigrationKeyPusher : public EPResourceOwnerDelegate,
                             public VKKeychainSyncStatusManagerObserver,
                             public std::enable_shared_from_this<EPMigrationKeyPusher> {
 public:
  static constexpr const char* kPreferencesDomain = "com.orvix.veskregistryd";
  static constexpr const char* kCheckDatePrefix = "migrationKeyCheckDate.";
  static constexpr const char* kTransactionName = "migrationKeyPusher";
  static constexpr const char* kBackupTransactionName = "secureBackupTransaction";
  static constexpr const char* kWatchPeripheralTag = "IsOrvixWatch";
  static constexpr double kKeyCheckIntervalSeconds = 172800;
  static constexpr double kSecureBackupDelaySeconds = 5;

  // Runs on the registry daemon queue; submits a first update there.
  // The key bag tells when the watch is unlocked; the keychain sync service runs the backup.
  static std::shared_ptr<EPMigrationKeyPusher> initWithRegistry_keymaster_keychainSyncStatusManager_keyBag_keychainSync(
      std::shared_ptr<VKRegistryServer> registry, std::shared_ptr<EPKeymaster> keymaster,
      std::shared_ptr<VKKeychainSyncStatusManager> keychainSyncStatusManager,
      std::shared_ptr<platform::keybag::KeyBag> keyBag, std::shared_ptr<platform::keychainsync::KeychainSync> keychainSync);
  EPMigrationKeyPusher(std::shared_ptr<VKRegistryServer> registry, std::shared_ptr<EPKeymaster> keymaster,
                       std::shared_ptr<VKKeychainSyncStatusManager> keychainSyncStatusManager,
                       std::shared_ptr<platform::keybag::KeyBag> keyBag,
                       std::shared_ptr<platform::keychainsync::KeychainSync> keychainSync);  // use the init
  ~EPMigrationKeyPusher() override;

  void update();
  void registerForNotifications();
  void unregisterForNotifications();
  bool isUIUnlocked();

  static std::string prefsKeyForPairingID(const platform::UUID& pairingID);
  bool shouldConfirmKeyForWatch(const std::optional<platform::UUID>& pairingID);
  void didConfirmKeyForWatch(const platform::UUID& pairingID);

  const std::shared_ptr<VKRemoteObject>& keyChannel() const { return _keyChannel; }
  void setKeyChannel(std::shared_ptr<VKRemoteObject> channel);
  // Sends the key to the watch with that Bluetooth identifier through the key sender. The
  // watch build has no sender of its own: the message goes nowhere and the completion runs
  // later on the registry daemon queue.
  void sendMessageToWatch_withCompletion(const platform::UUID& bluetoothID, std::function<void()> completion);
  using KeySender = std::function<void(const platform::UUID& bluetoothID, std::function<void()> completion)>;
  void setKeySender(KeySender sender) { _keySender = std::move(sender); }

  void tagInBluetoothWatches_withCompletion(const std::vector<platform::UUID>& peripheralIDs,
                                            std::function<void()> completion);
  void forceSecureBackup();

  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  void keychainSyncStatusDidChange(bool enabled) override;

  std::string className() const override { return "EPMigrationKeyPusher"; }

  // State, for the daemon's diagnostics and tests.
  bool sendingTheKey() const { return _sendingTheKey; }
  bool holdsTransaction() const { return _transaction != nullptr; }
  bool holdsBackupTransaction() const { return _transactionForBackup != nullptr; }
  bool holdsKey() const { return _key != nullptr; }
  int uiUnlockedNotifyToken() const { return _uiUnlockedNotifyToken; }
  int keybagNotifyToken() const { return _keybagNotifyToken; }

 private:
  struct Snapshot {
    bool uiJustUnlocked = false;
    bool justUnlocked = false;
    bool noPasscode = false;
    bool paired = false;
    bool supportsMigration = false;
    std::optional<platform::UUID> pairingID;
    std::optional<platform::UUID> bluetoothID;
    int64_t keyRevision = 0;
    bool checkDue = false;
  };
  void install();
  void registryDidChange(const VKDeviceCollectionDiff& diff, const VKRegistryServer::Collection& collection);
  void forcedUpdate(const char* line);
  void decide(const Snapshot& snapshot);
  void dropKey();
  void finishPush(const std::optional<platform::UUID>& pairingID);

  std::shared_ptr<VKRegistryServer> _registry;
  std::shared_ptr<EPKeymaster> _keymaster;
  std::shared_ptr<VKKeychainSyncStatusManager> _keychainSyncStatusManager;
  std::shared_ptr<platform::keybag::KeyBag> _keyBag;
  std::shared_ptr<platform::keychainsync::KeychainSync> _keychainSync;
  std::shared_ptr<EPKey> _key;
  std::shared_ptr<VKRemoteObject> _keyChannel;
  std::shared_ptr<VKOSTransaction> _transaction;
  std::shared_ptr<VKOSTransaction> _transactionForBackup;
  std::shared_ptr<void> _secureBackupManager;
  std::shared_ptr<VKPreferences> _prefs;
  std::optional<platform::UUID> _lastActiveDeviceID;
  bool _sendingTheKey = false;
  bool _flagsUpdatedForcePush = false;
  bool _wasUIUnlocked = false;
  bool _wasUnlocked = false;
  int _uiUnlockedNotifyToken = -1;
  int _keybagNotifyToken = -1;
  VKRegistryServer::Store _secureProperties;
  VKRegistryServer::ObserverToken _diffObserverToken = 0;
  platform::DispatchQueueRef _queue;
  platform::SequenceChecker _sequence;
  KeySender _keySender;
};
