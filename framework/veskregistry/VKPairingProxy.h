#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/veskregistry/VKQLNPairingDelegate.h"
#include "framework/veskregistry/VKQLNServer.h"
#include "platform/runtime/data.h"
#include "platform/runtime/uuid.h"

// Names of the pairing service's notices to a client (server to client on its connection).
inline constexpr const char* kVKPairingNoticeOOBKeyChanged = "qlnOOBKeyChanged";
inline constexpr const char* kVKPairingNoticeDeviceNeedsPasscode = "qlnDeviceNeedsPasscode";
// The pairing service clients connect to.
inline constexpr const char* kVKPairingServiceName = "com.orvix.vesk.veskregistry.pairing";

// One per connected pairing client. A request is decoded and checked against the access
// table on the server's queue; an allowed one goes, with the announcement it needs, as one
// block onto the services delegate's pairing queue and on to the target. A refused one is
// logged with the client's executable and the operation, and answered as its row says.
class VKPairingProxy : public VKQLNProxy {
 public:
  static VKQLNServer::Service service();

  VKPairingProxy(const std::shared_ptr<VKQLNPairingDelegate>& target,
                 const std::shared_ptr<VKPairingServicesDelegate>& services);
  // A proxy for a caller already identified (in-process callers, tests).
  VKPairingProxy(const std::shared_ptr<VKQLNPairingDelegate>& target,
                 const std::shared_ptr<VKPairingServicesDelegate>& services, platform::ipc::PeerCredentials peer,
                 std::string appPath, std::shared_ptr<platform::entitlements::EntitlementService> entitlementService);

  bool handleRequest(const std::string& operation, const platform::Value& body, Reply reply) override;

  // The notices of a running pairing; false when the client cannot be told.
  bool sendOOBKeyChanged(const std::optional<platform::Data>& key) const;
  bool sendDeviceNeedsPasscode(const platform::UUID& pairingID, uint32_t passcode) const;

  std::string className() const override { return "VKPairingProxy"; }

 private:
  std::weak_ptr<VKQLNPairingDelegate> target_;
  std::weak_ptr<VKPairingServicesDelegate> services_;
};

// Listens for the pairing service; requests wait on the services delegate's pairing queue
// (suspended until the daemon starts listening), the server itself runs on `queue`.
std::shared_ptr<VKQLNServer> VKPairingProxyMakeServer(const std::shared_ptr<VKQLNPairingDelegate>& target,
                                                      const std::shared_ptr<VKPairingServicesDelegate>& services,
                                                      platform::DispatchQueueRef queue,
                                                      std::shared_ptr<platform::entitlements::EntitlementService> entitlementService);
