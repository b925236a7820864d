#pragma once

// The layer's picture of one remote Bluetooth LE peer: a peripheral found by scanning or
// a central that connected while this side advertised. It knows the peer's name and
// signal strength, whether it may be shown (displayable) or is very close (proximate),
// when it stops counting as present, and it runs the per-peer pairing phases for its
// one pairer. Lives on the factory queue, checked at each entry.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/bluetooth/EPPairingAgentManager.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/sequence_checker.h"
#include "platform/dispatch/timer.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

class EPDevice;
class EPDeviceInfo;
class EPPairer;
class EPPairerList;
class EPPeripheralConnectorManager;
class EPPeripheralObserver;
using EPDeviceRef = std::shared_ptr<EPDevice>;

// The pairing GATT service and its pairing characteristic.
inline constexpr const char* EPPairingServiceUUIDString = "9AA4730F-B25C-4CC3-B821-C931559FC196";
inline constexpr const char* EPPairingCharacteristicUUIDString = "5F6C6A23-8AC8-400E-810B-017134943460";
platform::UUID EPPairingServiceUUID();
platform::UUID EPPairingCharacteristicUUID();

// EPPairingPhase
enum : uint32_t {
  EPPairingPhaseIdle = 0,
  EPPairingPhaseWaitForAgent = 1,
  EPPairingPhaseConnect = 2,
  EPPairingPhaseStartToPair = 3,
};
using EPPairingPhase = uint32_t;

// Error domains and codes of a pairing attempt.
inline constexpr const char* EPPairingTimeoutErrorDomain = "com.orvix.VeskRegistry.Tandrel";
inline constexpr int64_t EPPairingTimeoutErrorCode = 123;
inline constexpr const char* EPPairerResetErrorDomain = "com.orvix.veskregistry.ExtensiblePair";
inline constexpr int64_t EPPairerResetErrorCode = 555;
inline constexpr const char* EPExtensiblePairErrorDomain = "com.orvix.veskregistry.extensiblepair";
inline constexpr int64_t EPBluetoothRestartedErrorCode = 727;
inline constexpr int64_t EPPipeCreationFailedErrorCode = 777;
inline constexpr const char* EPPairerDeallocatedErrorDomain = "com.orvix.VeskRegistry";
inline constexpr int64_t EPPairerDeallocatedErrorCode = 4567;

// Implemented by the device's info (the device's delegate).
class EPDeviceDeviceInfoDelegate {
 public:
  virtual ~EPDeviceDeviceInfoDelegate() = default;
  virtual void device_peerDidInvalidate(const EPDeviceRef& device, const platform::bluetooth::PeerRef& peer) = 0;
  virtual void deviceDidDeallocate(const EPDevice* device) = 0;
  virtual void devicePairingFailure(const EPDeviceRef& device) {}
  virtual void devicePairingSuccess(const EPDeviceRef& device) {}
};

// Implemented by the device: its pairer list became empty or non-empty.
class EPPairerListDelegate {
 public:
  virtual ~EPPairerListDelegate() = default;
  virtual void pairerListDidBecomeEmpty(const std::shared_ptr<EPPairerList>& list) = 0;
  virtual void pairerListDidBecomeNonEmpty(const std::shared_ptr<EPPairerList>& list) = 0;
};

class EPDevice : public EPPairerListDelegate,
                 public EPResourceOwnerDelegate,
                 public platform::bluetooth::PairingAgentDelegate,
                 public std::enable_shared_from_this<EPDevice> {
 public:
  static constexpr const char* kBluetoothTimeoutParameter = "bluetoothTimeout";
  static constexpr const char* kMinimumRSSIPreferenceKey = "MinimumRSSIValue";
  static constexpr const char* kMinimumProxRSSIPreferenceKey = "MinimumProxRSSIValue";
  static constexpr const char* kThresholdPreferencesDomain = "com.orvix.Preferences";
  static constexpr int64_t kDefaultMinimumRSSI = -80;
  static constexpr int64_t kDefaultMinimumProxRSSI = -53;
  static constexpr const char* kWatchPeerTag = "IsOrvixWatch";

  // A peer found by scanning / a central that connected to this side. Only the device
  // info makes devices.
  static EPDeviceRef newDeviceWithInfo_withAdvertisementData_withRSSI(const std::shared_ptr<EPDeviceInfo>& info,
                                                                     const platform::Value::Dictionary& advertisementData,
                                                                     const platform::Value& rssi);
  static EPDeviceRef newDeviceWithInfo(const std::shared_ptr<EPDeviceInfo>& info);
  ~EPDevice() override;

  // --- identity
  platform::bluetooth::PeerRef peer() const;
  platform::UUID uuid() const;
  std::optional<std::string> btAddress() const;
  std::shared_ptr<EPDeviceDeviceInfoDelegate> delegate() const;
  const std::shared_ptr<EPDeviceInfo>& info() const { return _info; }
  bool isPeripheral() const;
  bool isEqual(const EPDevice* other) const;
  size_t hash() const;
  std::string className() const override { return "EPDevice"; }
  std::string description() const;

  // --- range and presence
  static int64_t minRSSIInteger();
  static int64_t proxRSSIInteger();
  static bool isInRangeWithRSSI(const platform::Value& rssi);
  static bool isProximateWithRSSI(const platform::Value& rssi);
  bool displayable() const;
  bool proximate() const;
  bool isExpired();
  bool isDisplayabilityExpired();
  bool isProximateExpired();
  void updateWithPeripheral_withAdvertisementData_withRSSI(const platform::bluetooth::PeripheralRef& peripheral,
                                                           const platform::Value::Dictionary& advertisementData,
                                                           const platform::Value& rssi);
  bool updateWithPeer(const platform::bluetooth::PeerRef& peer);

  const std::optional<std::string>& name() const { return _name; }
  const platform::Value& RSSI() const { return _RSSI; }
  const std::optional<std::string>& displayableName() const { return _displayableName; }
  const platform::Value& displayableRSSI() const { return _displayableRSSI; }
  double lastDisplayableDate() const { return _lastDisplayableDate; }
  double lastProximateDate() const { return _lastProximateDate; }
  double lastDiscoveredDate() const { return _lastDiscoveredDate; }
  double lastPairingRequestDate() const { return _lastPairingRequestDate; }

  // --- access to the peer
  // nullptr when the peer is not a peripheral.
  std::shared_ptr<EPPeripheralObserver> newObserverWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);

  // Writes the data to the peer's pairing characteristic through a writer of its own; begin
  // and completion are the writer's.
  void writeData_begin_completion(const platform::Data& data, std::function<void()> begin,
                                  std::function<void(const platform::ErrorRef&)> completion);

  // A slot the migration pairing step keeps here; the device never uses it.
  const std::shared_ptr<EPPeripheralConnectorManager>& connectorManager() const { return _connectorManager; }
  void setConnectorManager(std::shared_ptr<EPPeripheralConnectorManager> m) { _connectorManager = std::move(m); }

  // --- pairing
  std::shared_ptr<EPPairer> newPairerWithDelegate(const std::shared_ptr<class EPPairerDelegate>& delegate);
  // nullptr when the device already has a pairer. The one parameter read is
  // "bluetoothTimeout" (seconds).
  std::shared_ptr<EPPairer> newPairerWithDelegate_withParameters(const std::shared_ptr<class EPPairerDelegate>& delegate,
                                                                 const std::optional<platform::Value::Dictionary>& parameters);
  void setEnableOOBPairing(bool enable);
  bool enableOOBPairing() const { return _enableOOBPairing; }
  void updateAndEnterState(std::optional<EPPairingPhase> phase);
  void update() { updateAndEnterState(std::nullopt); }
  // nullptr: success.
  void cancelPairingWithError(const platform::ErrorRef& error);
  // Abandons any pairing and forgets the peer's pairing state.
  void reset();
  bool isPairing() const { return _pairingPhase != EPPairingPhaseIdle || _endingPairing; }
  bool hasPairer() const;
  const std::shared_ptr<EPPairerList>& pairers();
  EPPairingPhase pairingPhase() const { return _pairingPhase; }
  static const char* stringFromPairingPhase(EPPairingPhase phase);
  // Log name of a platform pairing type; nullptr for other values.
  static const char* stringFromPairingType(int32_t type);
  const platform::Value::Dictionary& parameters() const { return _parameters; }
  void setParameters(platform::Value::Dictionary parameters) { _parameters = std::move(parameters); }
  const EPResourceRef& pairingConnector() const { return _pairingConnector; }
  const EPResourceRef& pipe() const { return _pipe; }
  const std::shared_ptr<EPPairingAgent>& agent() const { return _agent; }
  bool pendingPairingRequest() const { return _pendingPairingRequest; }
  int32_t lastPairingRequestType() const { return _lastPairingRequestType; }
  std::optional<uint32_t> lastPairingRequestPasskey() const { return _lastPairingRequestPasskey; }

  // --- owner events
  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  void pairerListDidBecomeEmpty(const std::shared_ptr<EPPairerList>& list) override;
  void pairerListDidBecomeNonEmpty(const std::shared_ptr<EPPairerList>& list) override;
  void pairingAgentPeerDidCompletePairing(const platform::bluetooth::PairingAgentRef& agent,
                                          const platform::bluetooth::PeerRef& peer) override;
  void pairingAgentPeerDidFailToCompletePairing(const platform::bluetooth::PairingAgentRef& agent,
                                                const platform::bluetooth::PeerRef& peer,
                                                const platform::ErrorRef& error) override;
  void pairingAgentPeerDidRequestPairing(const platform::bluetooth::PairingAgentRef& agent,
                                         const platform::bluetooth::PeerRef& peer, int32_t type,
                                         std::optional<uint32_t> passkey) override;

  explicit EPDevice(std::shared_ptr<EPDeviceInfo> info);  // use the factories


 private:
  bool isOurPeer(const platform::bluetooth::PeerRef& peer) const;
  bool connectionAndEndpointAvailable() const;
  void resetPairingTimeout(double seconds);
  void forceDisconnectOfPeripheralConnector();
  void dropConnectionAndEndpoint();
  void _reset();
  void queue(std::function<void(EPDevice&)> step);

  EPDeviceRef me;
  bool _pendingPairingRequest = false;
  bool _enableOOBPairing = false;
  bool _endingPairing = false;
  bool _enableOOBPairingIsSet = false;
  std::optional<std::string> _name;
  platform::Value _RSSI;
  std::optional<std::string> _displayableName;
  platform::Value _displayableRSSI;
  EPResourceRef _pairingConnector;
  std::shared_ptr<EPPairingAgent> _agent;
  EPResourceRef _pipe;
  EPPairingPhase _pairingPhase = EPPairingPhaseIdle;
  platform::ErrorRef _pairingError;
  platform::DispatchTimerRef _pairingTimer;
  int32_t _lastPairingRequestType = 0;
  std::optional<uint32_t> _lastPairingRequestPasskey;
  std::shared_ptr<EPPairerList> _pairers;
  platform::Value::Dictionary _parameters;
  std::shared_ptr<EPPeripheralConnectorManager> _connectorManager;
  std::shared_ptr<EPDeviceInfo> _info;
  double _lastDisplayableDate = 0;
  double _lastProximateDate = 0;
  double _lastDiscoveredDate = 0;
  double _lastPairingRequestDate = 0;
  platform::SequenceChecker _sequence;
};
