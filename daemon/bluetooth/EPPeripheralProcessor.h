#pragma once

// A one-shot job: once the central manager is available, looks up known peripherals by
// identifier (no scan), runs a block on each found, then the completion, and ends. It keeps
// itself alive until it has run; without Bluetooth it waits. Lives on the factory queue,
// checked at each entry.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/bluetooth/EPCentralManagerManager.h"
#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/runtime/uuid.h"

class EPPeripheralProcessor : public EPResourceOwnerDelegate,
                              public platform::bluetooth::CentralManagerDelegate,
                              public std::enable_shared_from_this<EPPeripheralProcessor> {
 public:
  using Block = std::function<void(const platform::bluetooth::PeripheralRef&)>;
  using Completion = std::function<void()>;

  static std::shared_ptr<EPPeripheralProcessor> initWithDeviceIDs_block_completion(std::vector<platform::UUID> deviceIDs,
                                                                                   Block block, Completion completion);
  EPPeripheralProcessor(std::vector<platform::UUID> deviceIDs, Block block, Completion completion);  // use the init

  void update();

  const std::vector<platform::UUID>& deviceIDs() const { return _deviceIDs; }
  void setDeviceIDs(std::vector<platform::UUID> ids) { _deviceIDs = std::move(ids); }
  const Block& block() const { return _block; }
  void setBlock(Block block) { _block = std::move(block); }
  const Completion& completion() const { return _completion; }
  void setCompletion(Completion completion) { _completion = std::move(completion); }
  const std::shared_ptr<EPPeripheralProcessor>& me() const { return _me; }
  void setMe(std::shared_ptr<EPPeripheralProcessor> me) { _me = std::move(me); }
  const std::shared_ptr<EPCentralManager>& centralManager() const { return _centralManager; }
  void setCentralManager(std::shared_ptr<EPCentralManager> central) { _centralManager = std::move(central); }

  std::string className() const override { return "EPPeripheralProcessor"; }

  void resourceAvailabilityDidChange(const EPResourceRef& resource) override;
  void centralManagerDidUpdateState(const platform::bluetooth::CentralManagerRef& central) override;

 private:
  std::vector<platform::UUID> _deviceIDs;
  Block _block;
  Completion _completion;
  std::shared_ptr<EPPeripheralProcessor> _me;
  std::shared_ptr<EPCentralManager> _centralManager;
  platform::SequenceChecker _sequence;
};
