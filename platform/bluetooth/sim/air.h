#pragma once

// The simulated air: this side's Bluetooth LE stack and the remote phones a test
// scripts, on the process clock (virtual under a TaskEnvironment).
//
// Rules it keeps:
//  - every delegate call is asynchronous, on the queue its role object was made with;
//  - a connection to a peer that cannot be reached stays pending until cancelled, and
//    completes if the peer comes within reach meanwhile;
//  - every role object has its own pairing agent and every agent hears every event;
//  - powering off stops advertising and scanning, unpublishes services, drops every
//    link and pipe and forgets pending connections;
//  - a request of the phone that this side leaves unanswered fails after 30 s, and so
//    does a request of this side that a silent phone leaves unanswered.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/timer.h"

namespace platform::bluetooth::sim {

class Air;
class RemotePhone;
using RemotePhoneRef = std::shared_ptr<RemotePhone>;

// How a phone answers a pairing that this side starts, or what it asks for when it
// starts one itself.
struct PairingScript {
  int32_t type = PairingType::JustWorks;
  // The out-of-band key the phone holds (type 5): this side's answer must carry it.
  std::optional<Data> oobKey;
  // The passkey of a passkey pairing (types 1, 2, 4); made up when absent. This side's
  // answer, when it carries a passkey, must match it.
  std::optional<uint32_t> passkey;
  // The stack refuses with "already paired", naming this earlier identifier.
  std::optional<UUID> alreadyPairedAs;
};

// A pairing answer this side gave, as the air saw it.
struct PairingResponse {
  UUID peer;
  int32_t type = 0;
  bool accept = false;
  Value::Dictionary data;
};

// A phone in the air. It can be a peripheral (advertise, serve GATT) and a central
// (connect to this side, read and write its characteristics, ask to pair, open pipes).
// Completions of the phone's own calls run on its queue.
class RemotePhone : public std::enable_shared_from_this<RemotePhone> {
 public:
  using ReadHandler = std::function<std::pair<int32_t, Data>(size_t offset)>;
  using WriteHandler = std::function<int32_t(const Data& value)>;

  const UUID& identifier() const { return identifier_; }
  const DispatchQueueRef& queue() const { return queue_; }

  // Signal strength seen by this side; below the air's sensitivity the phone is out of
  // range: it is not heard, its links drop and connections to it wait.
  void setRSSI(int32_t rssi);
  int32_t rssi() const;
  bool inRange() const;
  // The GAP name, reported as the peripheral's own name.
  void setName(std::optional<std::string> name);
  // Silent: answers no GATT request and takes no part in pairing.
  void setSilent(bool silent);

  // --- as a peripheral
  void startAdvertising(std::optional<std::string> localName, std::vector<UUID> serviceUUIDs);
  void stopAdvertising();
  bool isAdvertising() const;
  // Serves a characteristic: a fixed value, or handlers (unset ones answer
  // "request not supported"); writes are recorded.
  void addCharacteristic(const UUID& service, const UUID& characteristic, uint8_t properties,
                         std::optional<Data> value = std::nullopt);
  void setReadHandler(const UUID& characteristic, ReadHandler handler);
  void setWriteHandler(const UUID& characteristic, WriteHandler handler);
  std::vector<Data> writesTo(const UUID& characteristic) const;
  // How the phone takes part when this side asks to pair.
  void setPairingScript(PairingScript script);
  // Ends every link with this side.
  void dropLink();

  // --- as a central talking to this side
  // What this side advertises, while it does and the phone is in range.
  std::optional<Value::Dictionary> watchAdvertisement() const;
  void connectToWatch(std::function<void(ErrorRef)> completion);
  bool isConnectedToWatch() const;
  void readWatchCharacteristic(const UUID& characteristic, size_t offset,
                               std::function<void(std::optional<Data>, ErrorRef)> completion);
  void writeWatchCharacteristic(const UUID& characteristic, const Data& value,
                                std::function<void(ErrorRef)> completion);
  void subscribeToWatchCharacteristic(const UUID& characteristic,
                                      std::function<void(const Data&)> onNotification);
  void unsubscribeFromWatchCharacteristic(const UUID& characteristic);
  // Asks this side to pair over the phone's link. The completion, when given, runs on the
  // phone's queue once the pairing ends: nullptr on success, else why it failed (this
  // side refused or answered wrongly, the link dropped, the air powered off, a newer
  // request replaced it, or there was no link to begin with).
  void requestPairing(PairingScript script, std::function<void(ErrorRef)> completion = nullptr);
  // The phone forgets its pairing with this side; this side's agents hear the peer
  // unpair. False when the two were not paired.
  bool unpairFromWatch();
  void openPipe(const std::string& endpointName);
  void closePipe(const std::string& endpointName);

  // Outcome of the last pairing with this side: nullopt while none ended.
  std::optional<bool> lastPairingSucceeded() const;

  struct Impl;
  RemotePhone(std::shared_ptr<Air> air, UUID identifier, DispatchQueueRef queue);

 private:
  friend class Air;
  std::weak_ptr<Air> air_;
  UUID identifier_;
  DispatchQueueRef queue_;
};

class Air : public Stack, public std::enable_shared_from_this<Air> {
 public:
  static constexpr double kRequestTimeoutSeconds = 30.0;
  static constexpr int32_t kSensitivityDBm = -100;

  static std::shared_ptr<Air> create();
  // The process's default air (powered on, no phones).
  static const std::shared_ptr<Air>& shared();
  ~Air() override;

  // --- Stack
  CentralManagerRef newCentralManager(std::weak_ptr<CentralManagerDelegate> delegate,
                                      DispatchQueueRef queue) override;
  PeripheralManagerRef newPeripheralManager(std::weak_ptr<PeripheralManagerDelegate> delegate,
                                            DispatchQueueRef queue) override;
  PipeManagerRef newPipeManager(std::weak_ptr<PipeManagerDelegate> delegate,
                                DispatchQueueRef queue) override;

  // --- script
  void setPowerState(ManagerState state);
  ManagerState powerState() const;
  // A phone with this identifier; its completions run on `queue` (its own when null).
  RemotePhoneRef addPhone(UUID identifier, int32_t rssi = -50, DispatchQueueRef queue = nullptr);
  void removePhone(const UUID& identifier);
  // Seconds between repeated advertisement reports to scanners.
  void setAdvertisingInterval(double seconds);
  // A pairing the stack remembers from before (a ghost, say).
  void addPairedPeer(const UUID& identifier);
  // When off, unpair requests are carried out but never confirmed.
  void setConfirmsUnpairs(bool confirms);
  // The next registration of this endpoint fails with the error.
  void failNextEndpointRegistration(const std::string& name, ErrorRef error);
  // The stack drops a registered endpoint on its own.
  void unregisterEndpointSpontaneously(const std::string& name);

  // --- what the air was asked
  std::set<UUID> pairedPeers() const;
  std::optional<Data> latestLocalOOBData() const;
  std::vector<PairingResponse> pairingResponses() const;
  std::vector<UUID> pairRequests() const;     // peers this side asked to pair
  std::vector<UUID> unpairRequests() const;
  std::map<UUID, bool> oobPairingEnabled() const;
  std::vector<std::pair<UUID, std::string>> tags() const;
  size_t scanningCentralCount() const;
  std::vector<UUID> lastScanServices() const;
  Value::Dictionary lastScanOptions() const;
  std::vector<UUID> connectRequests() const;
  std::vector<std::pair<UUID, bool>> cancelRequests() const;  // peer, force
  std::optional<Value::Dictionary> advertisementData() const;  // while advertising
  std::vector<ServiceRef> publishedServices() const;
  std::set<std::string> registeredEndpoints() const;
  size_t liveCentralManagerCount() const;
  size_t livePeripheralManagerCount() const;

  struct State;

 private:
  Air();
  friend class RemotePhone;
  friend struct RemotePhone::Impl;
  std::shared_ptr<State> state_;
};

}  // namespace platform::bluetooth::sim
