#include "daemon/bluetooth/EPGattDiscovery.h"

using platform::bluetooth::PeripheralRef;
using platform::bluetooth::ServiceRef;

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
  for (const auto& service : peripheral ? peripheral->services() : std::vector<ServiceRef>{}) {
    if (service && service->uuid() == serviceUUID_) services_.push_back(service);
  }
  return services_.empty() ? Outcome::NotFound : Outcome::Found;
}

bool EPGattDiscovery::discoverNextCharacteristics(const PeripheralRef& peripheral) {
  if (services_.empty()) return false;
  discovering_ = services_.front();
  services_.erase(services_.begin());
  askedAgain_ = false;
  if (peripheral) peripheral->discoverCharacteristics({characteristicUUID_}, discovering_);
  return true;
}

EPGattDiscovery::Outcome EPGattDiscovery::didDiscoverCharacteristics(const PeripheralRef& peripheral,
                                                                     const ServiceRef& service,
                                                                     const platform::ErrorRef& error) {
  if (!service || service != discovering_) return Outcome::Ignored;
  if (error) return Outcome::Failed;
  auto found = service->characteristicWithUUID(characteristicUUID_);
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
