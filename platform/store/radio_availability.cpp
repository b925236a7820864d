/*
 * Makes radio availability controllers through a replaceable factory kept in a slot; with no
 * factory, create() gives nullptr.
 */
#include "platform/store/radio_availability.h"

namespace platform::store {

platform::Slot<RadioAvailabilityController::Factory>& RadioAvailabilityController::slot() {
  static platform::Slot<Factory> slot("RadioAvailabilityController", nullptr);
  return slot;
}

std::shared_ptr<RadioAvailabilityController> RadioAvailabilityController::create() {
  // The local reference keeps the factory alive during the call, even if install() replaces it
  // meanwhile.
  auto factory = slot().get();
  return factory && *factory ? (*factory)() : nullptr;
}

RadioAvailabilityController::Factory RadioAvailabilityController::install(Factory factory) {
  // An empty factory is stored as nullptr, and a missing previous one comes back empty, so the
  // result can be passed to install() again to restore the old state.
  auto previous = slot().install(factory ? std::make_shared<Factory>(std::move(factory)) : nullptr);
  return previous ? *previous : Factory();
}

}  // namespace platform::store
