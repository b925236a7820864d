#pragma once

#include <memory>
#include <set>
#include <string>

#include "framework/veskregistry/VKQLNPairingDelegate.h"
#include "framework/veskregistry/VKQLNServer.h"

// One per registry reader: decides per request what the client may ask and see, and
// forwards what it lets through to the daemon.
class VKRegistryProxy : public VKQLNProxy {
 public:
  static std::string machServiceName() { return "com.orvix.vesk.veskregistry.paireddeviceregistry"; }
  static const std::set<std::string>& entitlements();
  static bool requireAnEntitlement() { return false; }
  static VKQLNServer::Service service();

  explicit VKRegistryProxy(const std::shared_ptr<VKQLNRegistryDelegate>& target);

  bool handleRequest(const std::string& operation, const platform::Value& body, Reply reply) override;
  std::string className() const override { return "VKRegistryProxy"; }

 private:
  std::weak_ptr<VKQLNRegistryDelegate> target_;
};

// Listens for the registry service; the server and its proxies run on `queue`.
std::shared_ptr<VKQLNServer> VKRegistryProxyMakeServer(const std::shared_ptr<VKQLNRegistryDelegate>& target,
                                                       platform::DispatchQueueRef queue);
