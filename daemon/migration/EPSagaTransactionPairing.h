#pragma once

// Pairs the watch with the new phone over Bluetooth LE with an out-of-band key, and leaves the
// peer's identifier in its entry as "newlyPairedTandrelID"; its rollback unpairs that peer.
//
// Two roles, chosen by the entry's "iAmACompanionDevice": the watch (advertises, takes one
// pairing request and answers it with the key stashed for the phone) and the companion (scans
// for the watch, reads and decrypts its out-of-band record, writes the challenge answer and
// pairs with the key it read). A forward failure unpairs what it paired before it reports.
//
// Owned by the registry daemon queue, which is both the entry's queue and the Bluetooth layer's
// queue: every call and callback arrives there, and both timers (60 s for the whole step, 31 s
// for the pairing) run there too. Each entry checks it once the step has its entry.
//
// Services (name, registered type):
//   "EPFactory"                                          EPFactory
//   "com.orvix.veskregistry.saga.EPMigrationKeymaster"   EPKeymaster
//   "EPSagaServiceNameEPSagaServiceOOBStash"             EPSagaServiceOOBStash
//   "EPSagaServiceNameSetServiceDisconnection"           EPSetServiceDisconnection
//   "EPSagaServiceNameMXRAccountPlusDeviceNotifier"      EPRegisterMXRAccountPlusDeviceNotificationRequest
//   the ready-to-pair service (optional)                 EPSagaTransactionPairingIsReadyToPair

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPAdvertiserManager.h"
#include "daemon/bluetooth/EPCharacteristicReader.h"
#include "daemon/bluetooth/EPCharacteristicWriter.h"
#include "daemon/bluetooth/EPDiscovererManager.h"
#include "daemon/bluetooth/EPKey.h"
#include "daemon/bluetooth/EPMassUnpairer.h"
#include "daemon/bluetooth/EPOOBKeyGenerator.h"
#include "daemon/bluetooth/EPPairer.h"
#include "daemon/bluetooth/EPPeripheralConnector.h"
#include "daemon/bluetooth/EPResource.h"
#include "daemon/migration/EPRoutingSlipEntry.h"
#include "daemon/migration/EPSagaStepServices.h"
#include "daemon/migration/EPTransaction.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/dispatch/timer.h"

class EPFactory;
class EPSagaServiceOOBStash;

// One characteristic read of the companion role and what followed it.
struct EPSagaTransactionPairingReaderEntry {
  std::shared_ptr<EPCharacteristicReader> reader;  // dropped once the read is done
  EPDeviceRef device;
  std::shared_ptr<EPCharacteristicWriter> writer;
  std::shared_ptr<EPPairer> pairer;  // set after the challenge write
  std::optional<platform::Data> oobKey;
};
using EPSagaTransactionPairingReaderEntryRef = std::shared_ptr<EPSagaTransactionPairingReaderEntry>;

class EPSagaTransactionPairing : public EPTransaction,
                                 public EPResourceOwnerDelegate,
                                 public EPOOBKeyGeneratorDelegate,
                                 public EPAdvertiserDelegate,
                                 public EPDiscovererDelegate,
                                 public EPCharacteristicReaderDelegate,
                                 public EPPairerDelegate,
                                 public EPMassUnpairerDelegate {
 public:
  static constexpr const char* kClassName = "EPSagaTransactionPairing";
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.saga.EPSagaTransactionPairing";
  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<EPSagaTransactionPairing>};

  static constexpr const char* kFactoryServiceName = "EPFactory";
  static constexpr const char* kKeymasterServiceName = "com.orvix.veskregistry.saga.EPMigrationKeymaster";

  static constexpr const char* kIAmACompanionDevice = "iAmACompanionDevice";
  static constexpr const char* kDiscoverableTandrelID = "discoverableTandrelID";
  static constexpr const char* kNewlyPairedTandrelID = "newlyPairedTandrelID";

  static constexpr const char* kPreferencesDomain = "com.orvix.veskregistryd";
  static constexpr const char* kMXRPreferencesDomain = "com.orvix.mxrd";
  static constexpr const char* kShouldNotDiscoverWithName = "ShouldNotDiscoverWithName";
  static constexpr const char* kAdvertiseMigrationWithNameEnabled = "MXRAdvertiseMigrationWithNameEnabled";
  static constexpr const char* kAdvertiseMigrationName = "MXRAdvertiseMigrationName";
  static constexpr const char* kDefaultAdvertisingName = "migration";
  static constexpr const char* kShouldIgnoreBTPairingRequest = "migrationShouldIgnoreBTPairingRequest";

  static constexpr double kTransactionTimeoutSeconds = 60.0;
  static constexpr double kPairingTimeoutSeconds = 31.0;
  static constexpr double kReadTimeoutSeconds = 70.0;
  static constexpr double kWriteTimeoutSeconds = 65.0;

  // EPSagaTransactionPairingState
  enum : uint32_t { kStateFinished = 0, kStatePairing = 1, kStatePaired = 2, kStateUnpairing = 3 };

  // Error codes in kErrorDomain.
  enum : int64_t {
    kErrorTimeout = 0,
    kErrorTimeoutOutsidePairing = 1,
    kErrorOOBKeyChanged = 2,
    kErrorCouldNotUnpair = 4,
    kErrorWrongPairingType = 5,
    kErrorCouldNotDecrypt = 6,
    kErrorWatchError = 7,
    kErrorWatchFatalError = 8,
    kErrorTimeoutDiscoveringCharacteristics = 9,
    kErrorReaderReadNoData = 10,
  };

  EPSagaTransactionPairing() = default;
  ~EPSagaTransactionPairing() override;

  // --- EPTransaction
  void beginTransactionWithRoutingSlipEntry_serviceRegistry(
      const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) override;
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(
      const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry) override;
  std::string className() const override { return kClassName; }

  // --- Bluetooth layer callbacks
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  void generatorUpdatedKey(const std::shared_ptr<EPOOBKeyGenerator>& generator) override;
  void advertiser_deviceDidAppear(const std::shared_ptr<EPAdvertiser>& advertiser, const EPDeviceRef& device) override;
  void advertiser_receivedPairingRequestForDevice(const std::shared_ptr<EPAdvertiser>& advertiser,
                                                  const EPDeviceRef& device) override;
  bool implements_advertiser_deviceDidDisappear() const override { return true; }
  void advertiser_deviceDidDisappear(const std::shared_ptr<EPAdvertiser>&, const EPDeviceRef&) override {}
  void discoverer_deviceDidBecomeDisplayable(const std::shared_ptr<EPDiscoverer>& discoverer,
                                             const EPDeviceRef& device) override;
  bool implements_discovererBluetoothMayHaveFailed() const override { return true; }
  void discovererBluetoothMayHaveFailed(const std::shared_ptr<EPDiscoverer>&) override {}
  void characteristicReader_didRead(const std::shared_ptr<EPCharacteristicReader>& reader,
                                    const std::optional<platform::Data>& data) override;
  void characteristicReader_didFailWithError(const std::shared_ptr<EPCharacteristicReader>& reader,
                                             const platform::ErrorRef& error) override;
  void pairer_requestWithType_passkey(const std::shared_ptr<EPPairer>& pairer, int32_t type,
                                      std::optional<uint32_t> passkey) override;
  void pairer_completedWithError(const std::shared_ptr<EPPairer>& pairer, const platform::ErrorRef& error) override;
  EPResourceRef pairer_newEndpointWithDelegate(const std::shared_ptr<EPPairer>& pairer,
                                               const std::shared_ptr<EPResourceOwnerDelegate>& owner) override;
  void unpairer_didFinishUnpairingDevices(const std::shared_ptr<EPMassUnpairer>& unpairer,
                                          const std::set<platform::UUID>& devices) override;

  // --- state, for the owner's log and for tests
  uint32_t state() const { return _state; }
  bool alreadyPaired() const;
  bool startedPairing() const;
  bool isReadingCharacteristic() const;
  bool hasTransactionTimer() const { return _globalTimer != nullptr; }
  bool hasPairingTimer() const { return _pairingTimer != nullptr; }
  const std::optional<std::string>& advertisingName() const { return _advertisingName; }
  size_t pairerCount() const { return _pairers.size(); }
  size_t readerEntryCount() const { return _readers.size(); }

 private:
  std::shared_ptr<EPSagaTransactionPairing> self();
  void takeEntry(const EPRoutingSlipEntryRef& entry, const std::shared_ptr<EPServiceRegistry>& registry);
  std::shared_ptr<EPSetServiceDisconnection> fetchDisconnector();
  bool isCompanion() const;
  std::optional<platform::UUID> newlyPairedTandrelID() const;

  void update();
  void updateInPairing();
  void updateWatchRole();
  void updateCompanionRole();
  void updateInUnpairing();
  void setState(uint32_t state);
  void updateAdvertisingName();
  void setAdvertisingName(const std::optional<std::string>& name);
  void connectUp(const platform::UUID& uuid);
  void failWithError(const platform::ErrorRef& error);
  // Once per object on entering state 3: asks for reconnection and empties the stash.
  void endAttempt();

  // A one-shot timer on the step's queue; its firing counts only while it is still the one held.
  platform::DispatchTimerRef makeTimer(double seconds, bool transactionTimer);
  void timerFired(bool transactionTimer, uint64_t serial);
  void cancelTimers();
  void timedOut();
  platform::DispatchQueueRef queue() const;

  EPSagaTransactionPairingReaderEntryRef findPairingReaderEntryWithReader_andRemove(
      const EPCharacteristicReader* reader, bool remove);
  EPSagaTransactionPairingReaderEntryRef findPairingReaderEntryWithPairer_andRemove(const EPPairer* pairer,
                                                                                    bool remove);
  void challengeWriteCompleted(const EPSagaTransactionPairingReaderEntryRef& entry,
                               const std::optional<platform::Data>& oobKey, const platform::ErrorRef& error);
  void forgetPairer(const std::shared_ptr<EPPairer>& pairer);
  static void dropHandle(EPResourceRef& handle);
  template <typename T>
  static void dropHandle(std::shared_ptr<T>& handle) {
    EPResourceRef base = std::move(handle);
    handle.reset();
    dropHandle(base);
  }

  uint32_t _state = kStateFinished;
  EPRoutingSlipEntryRef _routingSlipEntry;
  std::shared_ptr<EPServiceRegistry> _serviceRegistry;
  std::shared_ptr<EPFactory> _factory;
  std::shared_ptr<EPSagaServiceOOBStash> _oobKeyStash;
  bool _disconnectorFetched = false;
  bool _reconnectionRequested = false;
  std::shared_ptr<EPSetServiceDisconnection> _disconnector;
  bool _notifierFetched = false;
  std::shared_ptr<EPKey> _sharedKey;
  std::shared_ptr<EPOOBKeyGenerator> _oobKeyGenerator;
  std::shared_ptr<EPAdvertiser> _advertiser;
  std::shared_ptr<EPDiscoverer> _discoverer;
  std::shared_ptr<EPMassUnpairer> _unpairer;
  std::shared_ptr<EPPeripheralConnectorManager> _connectorManager;
  EPResourceRef _connector;
  std::shared_ptr<EPNullResourceManager> _fakePipeManager;
  platform::DispatchTimerRef _globalTimer;
  platform::DispatchTimerRef _pairingTimer;
  uint64_t _globalTimerSerial = 0;
  uint64_t _pairingTimerSerial = 0;
  uint64_t _timerSerials = 0;
  std::vector<EPSagaTransactionPairingReaderEntryRef> _readers;
  std::vector<std::shared_ptr<EPPairer>> _pairers;
  std::vector<EPDeviceRef> _pairingDevices;
  // Watch role: the pairers answered with the stashed key; only their completion counts.
  std::vector<std::shared_ptr<EPPairer>> _answeredPairers;
  std::optional<std::string> _advertisingName;
  bool _calledReadyToPair = false;
  bool _watchReadFirstTime = false;
};
