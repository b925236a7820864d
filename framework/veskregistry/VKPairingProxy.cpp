// Placeholder until the pairing wire lands: the service is declared, no request is known.

#include "framework/veskregistry/VKPairingProxy.h"

VKQLNServer::Service VKPairingProxy::service() {
  VKQLNServer::Service service;
  service.machServiceName = kVKPairingServiceName;
  service.requireAnEntitlement = false;
  return service;
}

VKPairingProxy::VKPairingProxy(const std::shared_ptr<VKQLNPairingDelegate>& target,
                               const std::shared_ptr<VKPairingServicesDelegate>& services)
    : target_(target), services_(services) {}

VKPairingProxy::VKPairingProxy(const std::shared_ptr<VKQLNPairingDelegate>& target,
                               const std::shared_ptr<VKPairingServicesDelegate>& services,
                               platform::ipc::PeerCredentials peer, std::string appPath)
    : target_(target), services_(services) {
  setIdentity(peer, std::move(appPath));
}

bool VKPairingProxy::handleRequest(const std::string&, const platform::Value&, Reply) { return false; }

bool VKPairingProxy::sendOOBKeyChanged(const std::optional<platform::Data>&) const { return false; }

bool VKPairingProxy::sendDeviceNeedsPasscode(const platform::UUID&, uint32_t) const { return false; }

std::shared_ptr<VKQLNServer> VKPairingProxyMakeServer(const std::shared_ptr<VKQLNPairingDelegate>& target,
                                                      const std::shared_ptr<VKPairingServicesDelegate>& services,
                                                      platform::DispatchQueueRef queue) {
  std::weak_ptr<VKQLNPairingDelegate> weakTarget = target;
  std::weak_ptr<VKPairingServicesDelegate> weakServices = services;
  return VKQLNServer::create(
      VKPairingProxy::service(),
      [weakTarget, weakServices]() -> VKQLNProxyRef {
        return std::make_shared<VKPairingProxy>(weakTarget.lock(), weakServices.lock());
      },
      std::move(queue));
}
