#pragma once

// The one entry point of the Bluetooth pairing layer: owns the layer's queue and its
// shared managers, and hands out their handles. One per process, made on its own queue.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPAdvertiserManager.h"
#include "daemon/bluetooth/EPCentralManagerManager.h"
#include "daemon/bluetooth/EPOOBKeyGenerator.h"
#include "daemon/bluetooth/EPDiscovererManager.h"
#include "daemon/bluetooth/EPPairingAgentManager.h"
#include "daemon/bluetooth/EPPeripheralManagerManager.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/dispatch/queue.h"

class EPFactory : public std::enable_shared_from_this<EPFactory> {
 public:
  // The factory queue; nullptr until the factory exists.
  static platform::DispatchQueueRef queue();
  // The first call stores the queue and makes the factory; later calls return it and
  // ignore their argument. Must be called on the given queue.
  static std::shared_ptr<EPFactory> sharedFactoryWithQueue(const platform::DispatchQueueRef& queue);
  static std::shared_ptr<EPFactory> sharedFactory();

  static void killProcessNamed(const std::string& name);
  static bool signalProcessNamed_withSignal(const std::string& name, int signal);
  void killBluetoothDaemon();

  // Handles, each asserting that it runs on the factory queue.
  std::shared_ptr<EPCentralManager> newCentralManagerWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  std::shared_ptr<EPPeripheralManager> newPeripheralManagerWithDelegate(
      const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  EPResourceRef newNullResourceWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  std::shared_ptr<EPOOBKeyGenerator> newKeyGeneratorWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  std::shared_ptr<EPDiscoverer> newDiscovererWithDelegate(const std::shared_ptr<EPDiscovererDelegate>& owner);
  std::shared_ptr<EPAdvertiser> newAdvertiserWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);

  // Advertising settings and served characteristics, forwarded to the advertiser manager.
  std::optional<std::string> advertisingName() const;
  void setAdvertisingName(const std::optional<std::string>& name);
  bool fastAdvertising() const;
  void setFastAdvertising(bool fast);
  bool advertiserNotAvailableToPair() const;
  void setAdvertiserNotAvailableToPair(bool notAvailable);
  bool dontAdvertiseWithServiceUUID() const;
  void setDontAdvertiseWithServiceUUID(bool dont);
  void addAdvertisedCharacteristic_encryptionRequired_withReadHandler_writeHandler(const platform::UUID& uuid,
                                                                                   bool encryptionRequired,
                                                                                   EPAdvertiserReadHandler readHandler,
                                                                                   EPAdvertiserWriteHandler writeHandler);
  void removeAdvertisedCharacteristic(const platform::UUID& uuid);

  // Scan settings, shared by every user of the layer (the last writer wins).
  std::optional<std::vector<platform::UUID>> discovererDeviceUUIDs() const;
  void setDiscovererDeviceUUIDs(const std::optional<std::vector<platform::UUID>>& uuids);
  bool discovererShouldScanForProximity() const;
  void setDiscovererShouldScanForProximity(bool scan);

  const std::shared_ptr<EPPairingAgentManager>& agentManager() const { return _agentManager; }
  const std::shared_ptr<EPOOBKeyGeneratorManager>& keyGeneratorManager() const { return _keyGeneratorManager; }
  const std::shared_ptr<EPCentralManagerManager>& centralManagerManager() const { return _centralManagerManager; }
  void setCentralManagerManager(std::shared_ptr<EPCentralManagerManager> m) { _centralManagerManager = std::move(m); }
  const std::shared_ptr<EPPeripheralManagerManager>& peripheralManagerManager() const {
    return _peripheralManagerManager;
  }
  void setPeripheralManagerManager(std::shared_ptr<EPPeripheralManagerManager> m) {
    _peripheralManagerManager = std::move(m);
  }
  const std::shared_ptr<EPAdvertiserManager>& advertiserManager() const { return _advertiserManager; }
  void setAdvertiserManager(std::shared_ptr<EPAdvertiserManager> m) { _advertiserManager = std::move(m); }
  const std::shared_ptr<EPDiscovererManager>& discovererManager() const { return _discovererManager; }
  void setDiscovererManager(std::shared_ptr<EPDiscovererManager> m) { _discovererManager = std::move(m); }
  const std::shared_ptr<EPNullResourceManager>& nullManager() const { return _nullManager; }
  void setNullManager(std::shared_ptr<EPNullResourceManager> m) { _nullManager = std::move(m); }

  std::string className() const { return "EPFactory"; }
  std::string description() const;

  EPFactory();  // use sharedFactoryWithQueue

 private:
  void initBase();

  std::shared_ptr<EPPairingAgentManager> _agentManager;
  std::shared_ptr<EPOOBKeyGeneratorManager> _keyGeneratorManager;
  std::shared_ptr<EPAdvertiserManager> _advertiserManager;
  std::shared_ptr<EPDiscovererManager> _discovererManager;
  std::shared_ptr<EPCentralManagerManager> _centralManagerManager;
  std::shared_ptr<EPPeripheralManagerManager> _peripheralManagerManager;
  std::shared_ptr<EPNullResourceManager> _nullManager;
};
