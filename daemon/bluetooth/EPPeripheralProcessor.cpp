/*
 * Runs a job on known peripherals as soon as the central manager can serve it. The queued start
 * and both delegate callbacks lead to update(), which either returns to wait for the next call or
 * does the whole job in that one. The _me reference keeps the object alive in between and doubles
 * as the mark that the job is still due.
 */
#include "daemon/bluetooth/EPPeripheralProcessor.h"

#include "daemon/bluetooth/EPFactory.h"
#include "daemon/foundation/VKQueue.h"

std::shared_ptr<EPPeripheralProcessor> EPPeripheralProcessor::initWithDeviceIDs_block_completion(
    std::vector<platform::UUID> deviceIDs, Block block, Completion completion) {
  auto processor = std::make_shared<EPPeripheralProcessor>(std::move(deviceIDs), std::move(block), std::move(completion));
  // Must be set before the start is queued, since update() takes an empty _me for a finished job.
  processor->_me = processor;
  if (auto queue = EPFactory::queue()) queue->async([processor] { processor->update(); });
  return processor;
}

EPPeripheralProcessor::EPPeripheralProcessor(std::vector<platform::UUID> deviceIDs, Block block, Completion completion)
    : _deviceIDs(std::move(deviceIDs)),
      _block(std::move(block)),
      _completion(std::move(completion)),
      _sequence("EPPeripheralProcessor", EPFactory::queue()) {}

void EPPeripheralProcessor::update() {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_me) return;  // the job has run
  // Resetting _me at the end may drop the last other reference, so this one keeps the object until
  // update() returns.
  auto keep = _me;
  if (!_centralManager) {
    auto factory = EPFactory::sharedFactory();
    if (factory) _centralManager = factory->newCentralManagerWithDelegate(shared_from_this());
  }
  if (!_centralManager || _centralManager->availability() != EPResourceAvailabilityResourceIsAvailable) return;
  std::vector<platform::bluetooth::PeripheralRef> found;
  if (auto central = _centralManager->manager()) found = central->retrievePeripheralsWithIdentifiers(_deviceIDs);
  epLibraryLog()->logDefault("EPPeripheralProcessor[%p]: Found %lu of %lu peripherals", this,
                             static_cast<unsigned long>(found.size()), static_cast<unsigned long>(_deviceIDs.size()));
  for (const auto& peripheral : found) {
    if (_block && peripheral) _block(peripheral);
  }
  // Runs even when nothing was found: 0 of 3 identifiers gives no block call and one completion.
  if (_completion) _completion();
  _me.reset();
}

void EPPeripheralProcessor::resourceAvailabilityDidChange(const EPResourceRef&) { update(); }

void EPPeripheralProcessor::centralManagerDidUpdateState(const platform::bluetooth::CentralManagerRef&) { update(); }
