/*
 * Takes one copy of a live device's facts and serves it as a snapshot; changing the identifier is
 * the one write, and it goes to the copy and the live device alike.
 */
#include "daemon/messaging/VKImmutableMXRDevice.h"

#include "platform/runtime/format.h"

std::shared_ptr<VKImmutableMXRDevice> VKImmutableMXRDevice::initWithMXRDevice(
    const platform::mxr::DeviceRef& device) {
  if (!device) return nullptr;
  std::shared_ptr<VKImmutableMXRDevice> s(new VKImmutableMXRDevice());
  s->mutableMXRDevice_ = device;
  // One read of the live device, so the snapshot is consistent even while it changes.
  s->facts_ = device->facts();
  return s;
}

void VKImmutableMXRDevice::setNSUUID(const platform::UUID& uuid) {
  // The copy is changed too, so nsuuid() agrees with the live device; the other facts stay as they
  // were when taken.
  facts_.uuid = uuid;
  if (mutableMXRDevice_) mutableMXRDevice_->setUUID(uuid);
}

std::string VKImmutableMXRDevice::description() const {
  return platform::format(
      "VKImmutableMXRDevice %p: %@: name: %@ build: %@ ppv: %@-%@ (%@) isDpd: %@ isActive: %@ "
      "nearby: %@ connected: %@",
      static_cast<const void*>(this), facts_.service, facts_.name, facts_.productBuildVersion,
      std::to_string(facts_.minCompatibilityVersion), std::to_string(facts_.maxCompatibilityVersion),
      std::to_string(facts_.pairingProtocolVersion), facts_.isDefaultPairedDevice ? "YES" : "NO",
      facts_.isActive ? "YES" : "NO", facts_.nearby ? "YES" : "NO", facts_.connected ? "YES" : "NO");
}
