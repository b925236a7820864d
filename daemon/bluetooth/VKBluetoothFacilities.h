#pragma once

#include <memory>

#include "platform/deviceattributes/deviceattributes.h"
#include "platform/keybag/keybag.h"

// The platform facilities daemon/bluetooth uses, handed to its classes' constructors. The process entry
// makes it once from the facilities in force (inForce()); a test fills it with simulations.
struct VKBluetoothFacilities {
  // The lock state and device-lock assertions (the unlock-assertion manager).
  std::shared_ptr<platform::keybag::KeyBag> keyBag;
  // The device's identity (the pairing metadata the phone reads, the UDID tracker).
  std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes;

  static VKBluetoothFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
