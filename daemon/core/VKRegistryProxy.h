#pragma once

#include <memory>
#include <set>
#include <string>

#include "framework/veskregistry/VKClientWire.h"
#include "framework/veskregistry/VKQLNPairingDelegate.h"
#include "framework/veskregistry/VKQLNServer.h"

// One per registry reader: decides per request what the client may ask and see, and
// forwards what it lets through to the daemon. Each decision is made once, when the
// request arrives; only the collection request's answer is filtered again (its store).
class VKRegistryProxy : public VKQLNProxy {
 public:
  static std::string machServiceName() { return kVKRegistryServiceName; }
  static const std::set<std::string>& entitlements();
  static bool requireAnEntitlement() { return false; }
  static VKQLNServer::Service service();
  // The proxy's refusal: "entitlement required".
  static platform::ErrorRef entitlementRequiredError();

  explicit VKRegistryProxy(const std::shared_ptr<VKQLNRegistryDelegate>& target);
  // A proxy for a caller already identified (in-process callers, tests).
  VKRegistryProxy(const std::shared_ptr<VKQLNRegistryDelegate>& target, platform::ipc::PeerCredentials peer,
                  std::string appPath, std::shared_ptr<platform::entitlements::EntitlementService> entitlementService);

  std::shared_ptr<VKQLNRegistryDelegate> registryDelegate() const { return target_.lock(); }
  // hasEntitlement, with an error line when the client lacks it.
  bool loudHasEntitlement(const std::string& entitlement) const;
  // The internal entitlement, and only on an internal install.
  bool _hasInternalEntitlement() const;

  bool handleRequest(const std::string& operation, const platform::Value& body, Reply reply) override;
  std::string className() const override { return "VKRegistryProxy"; }

 private:
  std::weak_ptr<VKQLNRegistryDelegate> target_;
};

// Listens for the registry service; the server and its proxies run on `queue`.
std::shared_ptr<VKQLNServer> VKRegistryProxyMakeServer(const std::shared_ptr<VKQLNRegistryDelegate>& target,
                                                       platform::DispatchQueueRef queue,
                                                       std::shared_ptr<platform::entitlements::EntitlementService> entitlementService);
