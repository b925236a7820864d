// Placeholder until the registry wire lands: the service is declared, no request is known.

#include "daemon/core/VKRegistryProxy.h"

const std::set<std::string>& VKRegistryProxy::entitlements() {
  static const std::set<std::string> set;
  return set;
}

VKQLNServer::Service VKRegistryProxy::service() {
  VKQLNServer::Service service;
  service.machServiceName = machServiceName();
  service.entitlements = entitlements();
  service.requireAnEntitlement = requireAnEntitlement();
  return service;
}

VKRegistryProxy::VKRegistryProxy(const std::shared_ptr<VKQLNRegistryDelegate>& target) : target_(target) {}

bool VKRegistryProxy::handleRequest(const std::string&, const platform::Value&, Reply) { return false; }

std::shared_ptr<VKQLNServer> VKRegistryProxyMakeServer(const std::shared_ptr<VKQLNRegistryDelegate>& target,
                                                       platform::DispatchQueueRef queue) {
  std::weak_ptr<VKQLNRegistryDelegate> weak = target;
  return VKQLNServer::create(
      VKRegistryProxy::service(), [weak]() -> VKQLNProxyRef { return std::make_shared<VKRegistryProxy>(weak.lock()); },
      std::move(queue));
}
