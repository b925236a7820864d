/*
 * Gathers the events of the peripheral, the pairing agent, the key generator and the device
 * collection in one manager object, which can reach its EPAdvertiser handles through
 * toAdvertisers. A client gets a handle from newAdvertiserWithDelegate, and the handle knows its
 * client as an EPAdvertiserDelegate. Settings and registered characteristics live in the manager
 * and not in the handles, so clients share them and a change by one counts for the others. The
 * manager keeps the wanted settings apart from the active ones, and has flags for requests whose
 * outcome comes back later as an event.
 */
#pragma once

// The watch's side of the pairing GATT service: the one primary pairing service with the
// pairing characteristic and the characteristics other components register, advertised
// so that the phone finds it, writes the strategy record and starts Bluetooth pairing.
// Owners hold advertiser handles and hear of peers that connect or ask to pair.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/bluetooth/EPDeviceCollection.h"
#include "daemon/bluetooth/EPOOBKeyGenerator.h"
#include "daemon/bluetooth/EPPairingAgentManager.h"
#include "daemon/bluetooth/EPPeripheralManagerManager.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"

// Characteristics of the pairing service that other pieces of the layer register or read.
inline constexpr const char* EPWatchPairingMetadataCharacteristicUUIDString = "E168D473-8EFD-4485-A1FD-B25EDAD4DCE2";
inline constexpr const char* EPSetupPushCharacteristicUUIDString = "1F9636E6-CA97-4C30-BC5F-C477D6A6CF32";
inline constexpr const char* EPMigrationOOBCharacteristicUUIDString = "889DBEA2-6C42-4B56-A453-8EAB0976D184";
inline constexpr const char* EPMigrationChallengeCharacteristicUUIDString = "35646DF5-E240-4355-8A8D-41271B5C4562";

class EPAdvertiser;
class EPAdvertiserManager;

// The value of a read (nullopt: none) / whether a write was taken.
using EPAdvertiserReadHandler = std::function<void(std::function<void(const std::optional<platform::Data>&)>)>;
using EPAdvertiserWriteHandler = std::function<void(const platform::Data&, std::function<void(bool)>)>;

// One registered characteristic.
class EPAdvertiserManagerCharacteristic {
 public:
  // Off unless set, so an entry filled in without touching this field does not ask for encryption.
  bool encryptionRequired = false;
  platform::UUID characteristicUUID;
  // Both handlers answer through the callback they are given and not by a return value, so an
  // answer can come after the handler itself has returned. An empty std::function stands for a
  // missing handler, and calling one throws, so test it first.
  EPAdvertiserReadHandler readHandler;
  EPAdvertiserWriteHandler writeHandler;

  // nullptr when it has neither handler.
  platform::bluetooth::CharacteristicRef characteristic() const;
  // Handlers compare by presence: blocks have no identity here.
  bool isEqual(const EPAdvertiserManagerCharacteristic& other) const;
  std::string description() const;
};

// The two pure callbacks have to be implemented. Each optional one is paired with an implements_
// query that answers false by default; a class that overrides only the callback still reports that
// it does not implement it, so override both together.
class EPAdvertiserDelegate {
 public:
  virtual ~EPAdvertiserDelegate() = default;
  virtual std::string className() const = 0;
  virtual void advertiser_deviceDidAppear(const std::shared_ptr<EPAdvertiser>&, const EPDeviceRef&) = 0;
  virtual void advertiser_receivedPairingRequestForDevice(const std::shared_ptr<EPAdvertiser>&, const EPDeviceRef&) = 0;
  virtual bool implements_advertiser_deviceDidDisappear() const { return false; }
  virtual void advertiser_deviceDidDisappear(const std::shared_ptr<EPAdvertiser>&, const EPDeviceRef&) {}
  virtual bool implements_advertiser_receivedData() const { return false; }
  virtual void advertiser_receivedData(const std::shared_ptr<EPAdvertiser>&, const platform::Data&) {}
};

class EPAdvertiser : public EPResource, public EPDeviceCollectionDelegate {
 public:
  static constexpr const char* kClassName = "EPAdvertiser";
  std::string className() const override { return kClassName; }
  std::shared_ptr<EPAdvertiserManager> manager() const;
  // Returns a map by value, so a caller can go through it while devices come and go. The manager's
  // devicesDictionary() returns a reference instead.
  std::map<platform::UUID, EPDeviceRef> devices() const;

  void collection_deviceDidAppear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidDisappear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  // This and advertiser_receivedData are plain methods, not overrides: they take just the payload,
  // while the delegate methods of the same names also take the handle as first argument.
  void advertiser_receivedPairingRequestForDevice(const EPDeviceRef& device);
  void advertiser_receivedData(const platform::Data& data);

 private:
  // Returns a strong reference, which keeps the owner alive for as long as the caller holds the
  // result.
  std::shared_ptr<EPAdvertiserDelegate> owner() const;
};

// Lives on the factory queue (a resource manager's), checked at each entry.
class EPAdvertiserManager : public EPResourceManager,
                            public platform::bluetooth::PeripheralManagerDelegate,
                            public EPDeviceCollectionDelegate,
                            public platform::bluetooth::PairingAgentDelegate,
                            public EPResourceOwnerDelegate,
                            public EPOOBKeyGeneratorDelegate {
 public:
  static constexpr int64_t kFastAdvertisingInterval = 48;

  // On EPFactory.queue; queues a first update there.
  static std::shared_ptr<EPAdvertiserManager> create();
  // No shared pointer owns the object while its constructor runs, so nothing in there can hand out
  // a shared reference to it. The first update therefore belongs in create, after construction.
  explicit EPAdvertiserManager(platform::DispatchQueueRef queue);  // use create

  EPResourceClass resourceClass() const override;
  std::string className() const override { return "EPAdvertiserManager"; }

  // The parameter has the general resource owner type, while EPAdvertiser::owner() yields an
  // EPAdvertiserDelegate, and that interface does not derive from the general one. An object that
  // is to hear advertiser events has to implement both.
  std::shared_ptr<EPAdvertiser> newAdvertiserWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);

  // nullopt means that no name is set, which is not the same as an empty name.
  const std::optional<std::string>& name() const { return _name; }
  void setName(const std::optional<std::string>& name);
  bool fastAdvertising() const { return _fastAdvertising; }
  void setFastAdvertising(bool fast);
  bool notAvailableToPair() const { return _notAvailableToPair; }
  void setNotAvailableToPair(bool notAvailable);
  bool dontAdvertiseWithServiceUUID() const { return _dontAdvertiseWithServiceUUID; }
  void setDontAdvertiseWithServiceUUID(bool dont);
  void addCharacteristic_encryptionRequired_withReadHandler_writeHandler(const platform::UUID& uuid, bool encryptionRequired,
                                                                         EPAdvertiserReadHandler readHandler,
                                                                         EPAdvertiserWriteHandler writeHandler);
  void removeCharacteristic(const platform::UUID& uuid);
  // Refers to the live map. Adding or removing a characteristic while iterating over it can
  // invalidate the iterator in use, so copy the map first if the loop body may do either.
  const std::map<platform::UUID, EPAdvertiserManagerCharacteristic>& characteristics() const { return _characteristics; }

  const std::map<platform::UUID, EPDeviceRef>& devicesDictionary() const;
  const std::shared_ptr<EPDeviceCollection>& deviceCollection() const { return _deviceCollection; }
  bool isAdvertising() const { return _isAdvertising; }
  bool serviceAdded() const { return _serviceAdded; }
  const std::shared_ptr<EPPairingAgent>& agent() const { return _agent; }
  const std::shared_ptr<EPOOBKeyGenerator>& key() const { return _key; }

  void update();

  // --- events
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  void generatorUpdatedKey(const std::shared_ptr<EPOOBKeyGenerator>& generator) override;
  void peripheralManagerDidAddService(const platform::bluetooth::PeripheralManagerRef& peripheral,
                                      const platform::bluetooth::ServiceRef& service,
                                      const platform::ErrorRef& error) override;
  void peripheralManagerDidReceiveReadRequest(const platform::bluetooth::PeripheralManagerRef& peripheral,
                                              const platform::bluetooth::ATTRequestRef& request) override;
  // Writes come as a vector, so one event can carry several requests, whereas a read event carries
  // a single one.
  void peripheralManagerDidReceiveWriteRequests(const platform::bluetooth::PeripheralManagerRef& peripheral,
                                                const std::vector<platform::bluetooth::ATTRequestRef>& requests) override;
  void peripheralManagerDidStartAdvertising(const platform::bluetooth::PeripheralManagerRef& peripheral,
                                            const platform::ErrorRef& error) override;
  // passkey is nullopt when the event brings none; a passkey of 0 is a value, so test for presence
  // and not for zero.
  void pairingAgentPeerDidRequestPairing(const platform::bluetooth::PairingAgentRef& agent,
                                         const platform::bluetooth::PeerRef& peer, int32_t type,
                                         std::optional<uint32_t> passkey) override;
  void collection_deviceDidAppear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;
  void collection_deviceDidDisappear(const std::shared_ptr<EPDeviceCollection>&, const EPDeviceRef&) override;

 protected:
  void createResource() override;
  void destroyResource() override;

 private:
  std::shared_ptr<EPAdvertiserManager> self();
  bool peripheralAvailable() const;
  bool handleAvailable(const EPResourceRef& handle) const;
  void queueUpdate();
  // Runs event on each resource that the enumeration yields. The lambda captures event by
  // reference, so it is valid only during this call and must not be stored or queued.
  template <typename Event>
  void toAdvertisers(const Event& event) {
    // The cast is unchecked: it relies on this manager's resources being EPAdvertiser objects. A
    // second resource type here would make it undefined behaviour.
    enumerateResourcesWithBlock([&](const EPResourceRef& r) { event(static_cast<EPAdvertiser&>(*r)); });
  }

  std::shared_ptr<EPPairingAgent> _agent;
  std::shared_ptr<EPPeripheralManager> _peripheral;
  std::shared_ptr<EPOOBKeyGenerator> _key;
  bool _isAdvertising = false;
  std::shared_ptr<EPDeviceCollection> _deviceCollection;
  // These three _active fields are the counterparts of _name, _fastAdvertising and
  // _dontAdvertiseWithServiceUUID below. Both sets start out equal (no name, false, false), so a
  // new manager shows no difference between wanted and active. _notAvailableToPair has no such
  // counterpart.
  std::optional<std::string> _activeAdvertisingName;
  bool _activeFastAdvertising = false;
  bool _activeDontAdvertiseWithServiceUUID = false;
  bool _serviceAdded = false;
  // Adding the service and starting to advertise are answered by peripheralManagerDidAddService
  // and peripheralManagerDidStartAdvertising. The two waiting flags stand for the time between
  // request and answer, which _serviceAdded and _isAdvertising alone cannot express.
  bool _waitingForServiceToBeAdded = false;
  bool _waitingForAdvertisingToStart = false;
  bool _shouldUpdateCharacteristics = false;
  // Keyed by UUID, so there is at most one entry for a characteristic.
  std::map<platform::UUID, EPAdvertiserManagerCharacteristic> _characteristics;
  platform::bluetooth::CharacteristicRef _switchModesCharacteristic;
  platform::bluetooth::CentralRef _subscribedCentral;
  bool _fastAdvertising = false;
  bool _notAvailableToPair = false;
  bool _dontAdvertiseWithServiceUUID = false;
  std::optional<std::string> _name;
};
