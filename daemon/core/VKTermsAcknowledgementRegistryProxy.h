#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "framework/veskregistry/VKQLNServer.h"
#include "framework/veskregistry/VKTermsEvent.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/ipc.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

class VKTermsAcknowledgementRegistryService;

// The terms service's requests on the wire: an operation name and a dictionary body.
namespace VKTermsAcknowledgementRegistryWire {
inline constexpr const char* kAddOperation = "add:forDeviceID:withCompletion:";
inline constexpr const char* kCheckOperation = "checkForAcknowledgement:forDeviceID:withCompletion:";
inline constexpr const char* kEventKey = "event";        // keyed archive of a VKTermsEvent
inline constexpr const char* kDeviceIDKey = "deviceID";  // UUID, absent for this watch
inline constexpr const char* kErrorKey = "error";        // error, absent on success
inline constexpr const char* kAcknowledgedKey = "acknowledged";

struct Request {
  std::shared_ptr<VKTermsEvent> event;
  std::optional<platform::UUID> deviceID;
};
// A client's request body; nullopt and *error for anything that is not a well-formed
// request with one terms event.
std::optional<Request> decodeRequest(const platform::Value& body, platform::ErrorRef* error);
platform::Value encodeRequest(const VKTermsEvent& event, const std::optional<platform::UUID>& deviceID);
}  // namespace VKTermsAcknowledgementRegistryWire

// One per connected client: checks and forwards its requests to the service, on the
// registry daemon queue, and answers each once.
class VKTermsAcknowledgementRegistryProxy : public VKQLNProxy {
 public:
  static std::string machServiceName() { return "com.orvix.veskregistry.termsacknowledgementregistry"; }
  static const std::set<std::string>& entitlements();
  static bool requireAnEntitlement() { return true; }

  static VKQLNServer::Service service();

  // A proxy for a connection: its identity comes from the server.
  explicit VKTermsAcknowledgementRegistryProxy(const std::shared_ptr<VKTermsAcknowledgementRegistryService>& target);
  // A proxy for a caller already identified (in-process callers, tests).
  VKTermsAcknowledgementRegistryProxy(const std::shared_ptr<VKTermsAcknowledgementRegistryService>& target,
                                      platform::ipc::PeerCredentials peer, std::string appPath,
                                      std::shared_ptr<platform::entitlements::EntitlementService> entitlementService);

  std::shared_ptr<VKTermsAcknowledgementRegistryService> registryDelegate() const { return target_.lock(); }

  using AddReply = std::function<void(const platform::ErrorRef& error)>;
  using CheckReply = std::function<void(bool acknowledged, const platform::ErrorRef& error)>;
  void add_forDeviceID_withCompletion(const std::shared_ptr<VKTermsEvent>& event,
                                      const std::optional<platform::UUID>& pairingID, AddReply reply);
  void checkForAcknowledgement_forDeviceID_withCompletion(const std::shared_ptr<VKTermsEvent>& event,
                                                          const std::optional<platform::UUID>& pairingID,
                                                          CheckReply reply);
  void logCaller_args(const std::string& operation, const std::string& args) const;

  // One request off the wire; `reply` is called once with the reply body. False for an
  // operation the service does not have.
  bool handleRequest(const std::string& operation, const platform::Value& body, Reply reply) override;

  std::string className() const override { return "VKTermsAcknowledgementRegistryProxy"; }

 private:
  std::weak_ptr<VKTermsAcknowledgementRegistryService> target_;
};

// The terms service's listener (a VKQLNServer): a connection is kept only when its
// process holds one of the proxy's entitlements; each kept one gets its own proxy.
class VKTermsAcknowledgementRegistryServer : public std::enable_shared_from_this<VKTermsAcknowledgementRegistryServer> {
 public:
  static std::shared_ptr<VKTermsAcknowledgementRegistryServer> create(
      const std::shared_ptr<VKTermsAcknowledgementRegistryService>& target,
      std::shared_ptr<platform::entitlements::EntitlementService> entitlementService);
  ~VKTermsAcknowledgementRegistryServer();

  // Listens on the service's socket; false and *error when it cannot.
  bool resume(platform::ErrorRef* error = nullptr);
  void cancel();
  // A new client connection (from the listener, or from an in-process stand-in).
  void handleNewConnection(const platform::ipc::ServerConnectionRef& connection);

  const platform::DispatchQueueRef& queue() const { return server_->queue(); }
  size_t connectionCount() const { return server_->connectionCount(); }
  const std::shared_ptr<VKQLNServer>& qlnServer() const { return server_; }

 private:
  VKTermsAcknowledgementRegistryServer() = default;
  std::shared_ptr<VKQLNServer> server_;
};
