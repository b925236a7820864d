#pragma once

// The Bluetooth LE facility: role objects (central manager, peripheral manager), remote
// peers, GATT services, the pairing agent and scalable data pipes. Every delegate call is
// delivered asynchronously on the queue the role object was made with, never inside the
// call that caused it. Delegates are held weakly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

namespace platform::bluetooth {

// Power state of a role object.
enum class ManagerState : int32_t {
  Unknown = 0,
  Resetting = 1,
  Unsupported = 2,
  Unauthorized = 3,
  PoweredOff = 4,
  PoweredOn = 5,
};

// Connection state of a remote peripheral as one central manager sees it.
enum class PeripheralState : int32_t {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Disconnecting = 3,
};

// Pairing types carried by pairing requests.
namespace PairingType {
inline constexpr int32_t JustWorks = 0;
inline constexpr int32_t PasskeyDisplay = 1;
inline constexpr int32_t PasskeyEntry = 2;
inline constexpr int32_t Reserved = 3;
inline constexpr int32_t NumericComparison = 4;
inline constexpr int32_t PasskeyOutOfBand = 5;
}  // namespace PairingType

// Keys of the data dictionary that answers a pairing request.
namespace PairingDataKey {
inline constexpr const char* kOOBData = "OOBData";  // Data
inline constexpr const char* kPasskey = "Passkey";  // unsigned number
}  // namespace PairingDataKey

// Advertisement data keys (reported to scanners and passed to startAdvertising).
namespace AdvertisementKey {
inline constexpr const char* kLocalName = "LocalName";        // string
inline constexpr const char* kServiceUUIDs = "ServiceUUIDs";  // array of UUID
// Advertising option: interval in platform units (a number).
inline constexpr const char* kAdvertisingInterval = "AdvertisingInterval";
}  // namespace AdvertisementKey

// Scan options.
namespace ScanOption {
inline constexpr const char* kAllowDuplicates = "AllowDuplicates";    // bool
inline constexpr const char* kPrivilegedDaemon = "PrivilegedDaemon";  // bool
inline constexpr const char* kPeers = "Peers";                        // array of UUID
}  // namespace ScanOption

// GATT characteristic properties and attribute permissions.
namespace CharacteristicProperty {
inline constexpr uint8_t kRead = 0x02;
inline constexpr uint8_t kWriteWithoutResponse = 0x04;
inline constexpr uint8_t kWrite = 0x08;
inline constexpr uint8_t kNotify = 0x10;
}  // namespace CharacteristicProperty
namespace AttributePermission {
inline constexpr uint8_t kReadable = 1;
inline constexpr uint8_t kWriteable = 2;
inline constexpr uint8_t kReadEncryptionRequired = 4;
inline constexpr uint8_t kWriteEncryptionRequired = 8;
}  // namespace AttributePermission

// ATT result codes used in answers to requests and in kATTErrorDomain errors.
namespace ATTResult {
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kReadNotPermitted = 2;
inline constexpr int32_t kWriteNotPermitted = 3;
inline constexpr int32_t kRequestNotSupported = 6;
inline constexpr int32_t kInvalidOffset = 7;
inline constexpr int32_t kAttributeNotFound = 10;
inline constexpr int32_t kUnlikelyError = 14;
inline constexpr int32_t kInsufficientEncryption = 15;
}  // namespace ATTResult

// Error domains and codes of the stack.
inline constexpr const char* kErrorDomain = "platform.bluetooth";
inline constexpr const char* kATTErrorDomain = "platform.bluetooth.att";
// The stack's internal domain: kAlreadyPaired carries the identifier under which the
// peer was paired before in kPreviousPeerIdentifierKey (a UUID value).
inline constexpr const char* kInternalErrorDomain = "platform.bluetooth.internal";
inline constexpr const char* kPreviousPeerIdentifierKey = "PreviousPeerIdentifier";
namespace ErrorCode {
inline constexpr int64_t kUnknown = 0;
inline constexpr int64_t kInvalidParameters = 1;
inline constexpr int64_t kNotConnected = 3;
inline constexpr int64_t kOperationCancelled = 5;
inline constexpr int64_t kConnectionTimeout = 6;
inline constexpr int64_t kPeripheralDisconnected = 7;
inline constexpr int64_t kAlreadyAdvertising = 9;
inline constexpr int64_t kConnectionFailed = 10;
inline constexpr int64_t kPoweredOff = 11;
inline constexpr int64_t kAuthenticationFailed = 13;
inline constexpr int64_t kPairingRejected = 14;
inline constexpr int64_t kAlreadyPaired = 1;  // in kInternalErrorDomain
}  // namespace ErrorCode

ErrorRef makeError(int64_t code, std::string description);
ErrorRef makeATTError(int32_t result);

const char* managerStateName(ManagerState state);
const char* peripheralStateName(PeripheralState state);

// ---------------------------------------------------------------------------------------
// GATT values. Services and characteristics that this side publishes are made by the
// caller; those of a remote peripheral are made by the stack (one set per central
// manager). Touch them only on the owning queue.

class Service;

class Characteristic {
 public:
  Characteristic(UUID uuid, uint8_t properties, uint8_t permissions,
                 std::optional<Data> value = std::nullopt);

  const UUID& uuid() const { return uuid_; }
  uint8_t properties() const { return properties_; }
  uint8_t permissions() const { return permissions_; }
  // A fixed value is answered by the stack itself; without one, requests reach the
  // peripheral manager's delegate. For a remote characteristic: the value last read.
  const std::optional<Data>& value() const { return value_; }
  void setValue(std::optional<Data> value) { value_ = std::move(value); }
  std::shared_ptr<Service> service() const { return service_.lock(); }

  std::string description() const;

 private:
  friend class Service;
  UUID uuid_;
  uint8_t properties_;
  uint8_t permissions_;
  std::optional<Data> value_;
  std::weak_ptr<Service> service_;
};
using CharacteristicRef = std::shared_ptr<Characteristic>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(UUID uuid, bool primary);

  const UUID& uuid() const { return uuid_; }
  bool isPrimary() const { return primary_; }
  const std::vector<CharacteristicRef>& characteristics() const { return characteristics_; }
  void setCharacteristics(std::vector<CharacteristicRef> characteristics);
  CharacteristicRef characteristicWithUUID(const UUID& uuid) const;

  std::string description() const;

 private:
  UUID uuid_;
  bool primary_;
  std::vector<CharacteristicRef> characteristics_;
};
using ServiceRef = std::shared_ptr<Service>;

// ---------------------------------------------------------------------------------------
// Peers.

class Peer {
 public:
  virtual ~Peer() = default;
  virtual UUID identifier() const = 0;
  virtual bool isPeripheral() const = 0;
  std::string description() const;
};
using PeerRef = std::shared_ptr<Peer>;

// A remote central that connected to this side.
class Central : public Peer {
 public:
  bool isPeripheral() const override { return false; }
};
using CentralRef = std::shared_ptr<Central>;

class Peripheral;
using PeripheralRef = std::shared_ptr<Peripheral>;

class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void peripheralDidDiscoverServices(const PeripheralRef& peripheral, const ErrorRef& error) {}
  virtual void peripheralDidDiscoverCharacteristics(const PeripheralRef& peripheral,
                                                    const ServiceRef& service, const ErrorRef& error) {}
  virtual void peripheralDidWriteValue(const PeripheralRef& peripheral,
                                       const CharacteristicRef& characteristic, const ErrorRef& error) {}
  virtual void peripheralDidUpdateValue(const PeripheralRef& peripheral,
                                        const CharacteristicRef& characteristic, const ErrorRef& error) {}
};

// A remote peripheral as one central manager sees it: the same object for the same
// identifier for the life of that manager. Its events go to its one delegate on the
// central manager's queue.
class Peripheral : public Peer {
 public:
  bool isPeripheral() const override { return true; }
  virtual std::optional<std::string> name() const = 0;
  virtual PeripheralState state() const = 0;
  virtual void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) = 0;
  virtual std::shared_ptr<PeripheralDelegate> delegate() const = 0;

  // Services found by the last discovery.
  virtual std::vector<ServiceRef> services() const = 0;
  // An empty filter discovers every service / characteristic.
  virtual void discoverServices(const std::vector<UUID>& serviceUUIDs) = 0;
  virtual void discoverCharacteristics(const std::vector<UUID>& characteristicUUIDs,
                                       const ServiceRef& service) = 0;
  virtual void readValue(const CharacteristicRef& characteristic) = 0;
  virtual void writeValue(const Data& value, const CharacteristicRef& characteristic,
                          bool withResponse) = 0;
};

// ---------------------------------------------------------------------------------------
// Pairing agent: one per role object, all of them hearing every pairing event.

class PairingAgent;
using PairingAgentRef = std::shared_ptr<PairingAgent>;

class PairingAgentDelegate {
 public:
  virtual ~PairingAgentDelegate() = default;
  virtual void pairingAgentPeerDidUnpair(const PairingAgentRef& agent, const PeerRef& peer) {}
  virtual void pairingAgentPeerDidCompletePairing(const PairingAgentRef& agent, const PeerRef& peer) {}
  virtual void pairingAgentPeerDidFailToCompletePairing(const PairingAgentRef& agent,
                                                        const PeerRef& peer, const ErrorRef& error) {}
  virtual void pairingAgentPeerDidRequestPairing(const PairingAgentRef& agent, const PeerRef& peer,
                                                 int32_t type, std::optional<uint32_t> passkey) {}
};

class PairingAgent {
 public:
  virtual ~PairingAgent() = default;
  virtual void setDelegate(std::weak_ptr<PairingAgentDelegate> delegate) = 0;
  virtual std::shared_ptr<PairingAgentDelegate> delegate() const = 0;

  // Out-of-band pairing data; a null peer asks for this side's local data. Each call for
  // the local data makes fresh data. nullopt while Bluetooth is not powered on.
  virtual std::optional<Data> oobDataForPeer(const PeerRef& peer) = 0;
  virtual std::vector<PeerRef> retrievePairedPeers() = 0;
  virtual bool isPeerPaired(const PeerRef& peer) = 0;
  virtual void pairPeer(const PeerRef& peer) = 0;
  virtual void respondToPairingRequest(const PeerRef& peer, int32_t type, bool accept,
                                       const Value::Dictionary& data) = 0;
  virtual void unpairPeer(const PeerRef& peer) = 0;
  virtual void setOOBPairingEnabled(bool enabled, const PeerRef& peer) = 0;
  virtual void tagPeer(const PeerRef& peer, const std::string& tag) = 0;
};

// ---------------------------------------------------------------------------------------
// Central manager.

class CentralManager;
using CentralManagerRef = std::shared_ptr<CentralManager>;

class CentralManagerDelegate {
 public:
  virtual ~CentralManagerDelegate() = default;
  virtual void centralManagerDidUpdateState(const CentralManagerRef& central) {}
  virtual void centralManagerDidConnectPeripheral(const CentralManagerRef& central,
                                                  const PeripheralRef& peripheral) {}
  virtual void centralManagerDidDisconnectPeripheral(const CentralManagerRef& central,
                                                     const PeripheralRef& peripheral,
                                                     const ErrorRef& error) {}
  virtual void centralManagerConnectionStateDidChange(const CentralManagerRef& central,
                                                      const PeripheralRef& peripheral) {}
  virtual void centralManagerDidFailToConnectPeripheral(const CentralManagerRef& central,
                                                        const PeripheralRef& peripheral,
                                                        const ErrorRef& error) {}
  virtual void centralManagerDidDiscoverPeripheral(const CentralManagerRef& central,
                                                   const PeripheralRef& peripheral,
                                                   const Value::Dictionary& advertisementData,
                                                   const Value& rssi) {}
};

class CentralManager {
 public:
  // Made with its delegate and the queue on which every event arrives. The state starts
  // Unknown; the first state report follows asynchronously.
  static CentralManagerRef create(std::weak_ptr<CentralManagerDelegate> delegate,
                                  DispatchQueueRef queue);
  virtual ~CentralManager() = default;

  virtual ManagerState state() const = 0;
  virtual const DispatchQueueRef& queue() const = 0;
  // An empty service list scans for every advertiser.
  virtual void scanForPeripherals(const std::vector<UUID>& serviceUUIDs,
                                  const Value::Dictionary& options) = 0;
  virtual void stopScan() = 0;
  virtual bool isScanning() const = 0;
  // A connection to a peer that cannot be reached stays pending until it is cancelled.
  virtual void connectPeripheral(const PeripheralRef& peripheral, const Value::Dictionary& options) = 0;
  virtual void cancelPeripheralConnection(const PeripheralRef& peripheral, bool force) = 0;
  // Peripherals the stack knows under these identifiers, in the order asked.
  virtual std::vector<PeripheralRef> retrievePeripheralsWithIdentifiers(const std::vector<UUID>& ids) = 0;
  virtual PairingAgentRef sharedPairingAgent() = 0;
};

// ---------------------------------------------------------------------------------------
// Peripheral manager.

class PeripheralManager;
using PeripheralManagerRef = std::shared_ptr<PeripheralManager>;

// A read or write of one of this side's characteristics by a remote central. Answer it
// with PeripheralManager::respondToRequest; a read answer carries value().
class ATTRequest {
 public:
  ATTRequest(CentralRef central, CharacteristicRef characteristic, size_t offset,
             std::optional<Data> value);
  const CentralRef& central() const { return central_; }
  const CharacteristicRef& characteristic() const { return characteristic_; }
  size_t offset() const { return offset_; }
  const std::optional<Data>& value() const { return value_; }
  void setValue(std::optional<Data> value) { value_ = std::move(value); }

 private:
  CentralRef central_;
  CharacteristicRef characteristic_;
  size_t offset_;
  std::optional<Data> value_;
};
using ATTRequestRef = std::shared_ptr<ATTRequest>;

class PeripheralManagerDelegate {
 public:
  virtual ~PeripheralManagerDelegate() = default;
  virtual void peripheralManagerDidUpdateState(const PeripheralManagerRef& peripheral) {}
  virtual void peripheralManagerDidAddService(const PeripheralManagerRef& peripheral,
                                              const ServiceRef& service, const ErrorRef& error) {}
  virtual void peripheralManagerDidReceiveReadRequest(const PeripheralManagerRef& peripheral,
                                                      const ATTRequestRef& request) {}
  virtual void peripheralManagerDidReceiveWriteRequests(const PeripheralManagerRef& peripheral,
                                                        const std::vector<ATTRequestRef>& requests) {}
  virtual void peripheralManagerDidStartAdvertising(const PeripheralManagerRef& peripheral,
                                                    const ErrorRef& error) {}
  virtual void peripheralManagerIsReadyToUpdateSubscribers(const PeripheralManagerRef& peripheral) {}
  virtual void peripheralManagerCentralDidSubscribe(const PeripheralManagerRef& peripheral,
                                                    const CentralRef& central,
                                                    const CharacteristicRef& characteristic) {}
  virtual void peripheralManagerCentralDidUnsubscribe(const PeripheralManagerRef& peripheral,
                                                      const CentralRef& central,
                                                      const CharacteristicRef& characteristic) {}
};

class PeripheralManager {
 public:
  static PeripheralManagerRef create(std::weak_ptr<PeripheralManagerDelegate> delegate,
                                     DispatchQueueRef queue);
  virtual ~PeripheralManager() = default;

  virtual ManagerState state() const = 0;
  virtual const DispatchQueueRef& queue() const = 0;
  virtual void addService(const ServiceRef& service) = 0;
  virtual void removeService(const ServiceRef& service) = 0;
  virtual void removeAllServices() = 0;
  // Keys of AdvertisementKey.
  virtual void startAdvertising(const Value::Dictionary& advertisementData) = 0;
  virtual void stopAdvertising() = 0;
  virtual bool isAdvertising() const = 0;
  // Answers a request; one answer per request, later ones are ignored. A write answer
  // covers every request of the batch it came in.
  virtual void respondToRequest(const ATTRequestRef& request, int32_t result) = 0;
  // Notifies subscribed centrals (all of them when the list is empty).
  virtual bool updateValue(const Data& value, const CharacteristicRef& characteristic,
                           const std::vector<CentralRef>& centrals) = 0;
  virtual PairingAgentRef sharedPairingAgent() = 0;
};

// ---------------------------------------------------------------------------------------
// Scalable data pipes: a named endpoint that remote peers open pipes to.

class Pipe {
 public:
  Pipe(std::string name, UUID peerIdentifier) : name_(std::move(name)), peer_(peerIdentifier) {}
  const std::string& name() const { return name_; }
  const UUID& peerIdentifier() const { return peer_; }
  std::string description() const;

 private:
  std::string name_;
  UUID peer_;
};
using PipeRef = std::shared_ptr<Pipe>;

class PipeManager;
using PipeManagerRef = std::shared_ptr<PipeManager>;

class PipeManagerDelegate {
 public:
  virtual ~PipeManagerDelegate() = default;
  virtual void pipeManagerDidUpdateState(const PipeManagerRef& manager) {}
  virtual void pipeManagerPipeDidConnect(const PipeManagerRef& manager, const PipeRef& pipe) {}
  virtual void pipeManagerEndpointDidUnregister(const PipeManagerRef& manager, const std::string& name) {}
  virtual void pipeManagerPipeDidDisconnect(const PipeManagerRef& manager, const PipeRef& pipe,
                                            const ErrorRef& error) {}
  virtual void pipeManagerEndpointDidRegister(const PipeManagerRef& manager, const std::string& name,
                                              const ErrorRef& error) {}
};

class PipeManager {
 public:
  static PipeManagerRef create(std::weak_ptr<PipeManagerDelegate> delegate, DispatchQueueRef queue);
  virtual ~PipeManager() = default;

  virtual ManagerState state() const = 0;
  virtual void registerEndpoint(const std::string& name, int32_t type, int32_t priority) = 0;
  virtual void unregisterEndpoint(const std::string& name) = 0;
};

// ---------------------------------------------------------------------------------------
// The stack behind the role objects. The default is the process's simulated air
// (sim::Air::shared()); a test installs its own.

class Stack : public SlotAccessors<Stack> {
 public:
  virtual ~Stack() = default;
  virtual CentralManagerRef newCentralManager(std::weak_ptr<CentralManagerDelegate> delegate,
                                              DispatchQueueRef queue) = 0;
  virtual PeripheralManagerRef newPeripheralManager(std::weak_ptr<PeripheralManagerDelegate> delegate,
                                                    DispatchQueueRef queue) = 0;
  virtual PipeManagerRef newPipeManager(std::weak_ptr<PipeManagerDelegate> delegate,
                                        DispatchQueueRef queue) = 0;

  // The stack role objects are made on: the installed one, else the shared air.
  // Installs a stack for role objects made from now on (nullptr: back to the default).
  // Returns the one installed before.
  static Slot<Stack>& slot();
};

}  // namespace platform::bluetooth
