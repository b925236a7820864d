#include "daemon/messaging/VKImmutableMXRDevice.h"

#include "platform/runtime/format.h"

std::shared_ptr<VKImmutableMXRDevice> VKImmutableMXRDevice::initWithMXRDevice(
    const platform::mxr::DeviceRef& device) {
  if (!device) return nullptr;
  // One read of the live device, so the snapshot is consistent even while it changes.
  const platform::mxr::DeviceFacts f = device->facts();
  std::shared_ptr<VKImmutableMXRDevice> s(new VKImmutableMXRDevice());
  s->mutableMXRDevice_ = device;
  s->uniqueID_ = f.uniqueID;
  s->uniqueIDOverride_ = f.uniqueIDOverride;
  s->modelIdentifier_ = f.modelIdentifier;
  s->productName_ = f.productName;
  s->productVersion_ = f.productVersion;
  s->operatingSystemVersion_ = f.operatingSystemVersion;
  s->productBuildVersion_ = f.productBuildVersion;
  s->name_ = f.name;
  s->service_ = f.service;
  s->deviceColor_ = f.deviceColor;
  s->enclosureColor_ = f.enclosureColor;
  s->isAccountSecurityTrusted_ = f.isAccountSecurityTrusted;
  s->isDefaultPairedDevice_ = f.isDefaultPairedDevice;
  s->isLocallyPaired_ = f.isLocallyPaired;
  s->isActive_ = f.isActive;
  s->pairingProtocolVersion_ = f.pairingProtocolVersion;
  s->minCompatibilityVersion_ = f.minCompatibilityVersion;
  s->maxCompatibilityVersion_ = f.maxCompatibilityVersion;
  s->nearby_ = f.nearby;
  s->connected_ = f.connected;
  s->locallyPresent_ = f.locallyPresent;
  s->linkedUserURIs_ = f.linkedUserURIs;
  s->nsuuid_ = f.uuid;
  s->identities_ = f.identities;
  s->pushToken_ = f.pushToken;
  s->lastActivityDate_ = f.lastActivityDate;
  return s;
}

void VKImmutableMXRDevice::setNSUUID(const platform::UUID& uuid) {
  nsuuid_ = uuid;
  if (mutableMXRDevice_) mutableMXRDevice_->setUUID(uuid);
}

std::string VKImmutableMXRDevice::description() const {
  return platform::format(
      "VKImmutableMXRDevice %p: %@: name: %@ build: %@ ppv: %@-%@ (%@) isDpd: %@ isActive: %@ "
      "nearby: %@ connected: %@",
      static_cast<const void*>(this), service_, name_, productBuildVersion_,
      std::to_string(minCompatibilityVersion_), std::to_string(maxCompatibilityVersion_),
      std::to_string(pairingProtocolVersion_), isDefaultPairedDevice_ ? "YES" : "NO",
      isActive_ ? "YES" : "NO", nearby_ ? "YES" : "NO", connected_ ? "YES" : "NO");
}
