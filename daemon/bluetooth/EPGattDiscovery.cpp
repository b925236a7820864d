/*
 * Drives the search for one characteristic by keeping a queue of matching services and asking them
 * one at a time. The owner calls discoverServices, hands each answer to the matching did method,
 * and acts on the outcome; stepOnceConnected then derives its next step from what has been found
 * so far.
 */
#include "daemon/bluetooth/EPGattDiscovery.h"

using platform::bluetooth::PeripheralRef;
using platform::bluetooth::ServiceRef;

// The name follows the prefix without a space: step 6 with "Reader" and "Reading" gives
// "ReaderReading", while 7 gives "Reader unknown".
std::string EPGattStepName(uint32_t step, const char* prefix, const char* operation) {
  const char* name = nullptr;
  switch (step) {
    case EPGattStepIdle: name = "Idle"; break;
    case EPGattStepConnecting: name = "Connecting"; break;
    case EPGattStepDiscoverServices: name = "DiscoverServices"; break;
    case EPGattStepWaitingForServices: name = "WaitingForServices"; break;
    case EPGattStepDiscoverNextCharacteristics: name = "DiscoverNextCharacteristics"; break;
    case EPGattStepWaitingForCharacteristics: name = "WaitingForCharacteristics"; break;
    case EPGattStepOperating: name = operation; break;
    default: return std::string(prefix) + " unknown";
  }
  return std::string(prefix) + name;
}

// Moves at most one step per call. A waiting step advances only on stored results: step 3 becomes
// 4 once a service is queued, and 5 becomes 6 once the characteristic is set.
uint32_t EPGattDiscovery::stepOnceConnected(uint32_t step) const {
  switch (step) {
    case EPGattStepIdle: return EPGattStepConnecting;
    case EPGattStepConnecting: return EPGattStepDiscoverServices;
    case EPGattStepWaitingForServices:
      return hasServicesLeft() ? EPGattStepDiscoverNextCharacteristics : step;
    case EPGattStepWaitingForCharacteristics: return characteristic_ ? EPGattStepOperating : step;
    default: return step;
  }
}

// With no service being asked, a late characteristics answer from an earlier round is ignored.
void EPGattDiscovery::reset() {
  services_.clear();
  discovering_.reset();
  characteristic_.reset();
  askedAgain_ = false;
}

void EPGattDiscovery::discoverServices(const PeripheralRef& peripheral) {
  reset();
  if (peripheral) peripheral->discoverServices({serviceUUID_});
}

EPGattDiscovery::Outcome EPGattDiscovery::didDiscoverServices(const PeripheralRef& peripheral,
                                                              const platform::ErrorRef& error) {
  if (error) return Outcome::Failed;
  services_.clear();
  // The peer's list can hold services other users asked for, so it is filtered by UUID. Several
  // services may share ours, and each is queued.
  for (const auto& service : peripheral ? peripheral->services() : std::vector<ServiceRef>{}) {
    if (service && service->uuid() == serviceUUID_) services_.push_back(service);
  }
  return services_.empty() ? Outcome::NotFound : Outcome::Found;
}

bool EPGattDiscovery::discoverNextCharacteristics(const PeripheralRef& peripheral) {
  if (services_.empty()) return false;
  discovering_ = services_.front();
  // Taken off before asking, so an empty queue later means this was the last service.
  services_.erase(services_.begin());
  askedAgain_ = false;
  if (peripheral) peripheral->discoverCharacteristics({characteristicUUID_}, discovering_);
  return true;
}

EPGattDiscovery::Outcome EPGattDiscovery::didDiscoverCharacteristics(const PeripheralRef& peripheral,
                                                                     const ServiceRef& service,
                                                                     const platform::ErrorRef& error) {
  // Tested before the error, so a failure on another user's service does not end this search.
  if (!service || service != discovering_) return Outcome::Ignored;
  if (error) return Outcome::Failed;
  auto found = service->characteristicWithUUID(characteristicUUID_);
  // With two services that both lack the characteristic, the outcomes are Waiting, NextService,
  // Waiting, NotFound: two requests for each service.
  if (!found && !askedAgain_) {
    askedAgain_ = true;
    if (peripheral) peripheral->discoverCharacteristics({characteristicUUID_}, service);
    return Outcome::Waiting;
  }
  if (found) {
    characteristic_ = found;
    services_.clear();
    return Outcome::Found;
  }
  return services_.empty() ? Outcome::NotFound : Outcome::NextService;
}
