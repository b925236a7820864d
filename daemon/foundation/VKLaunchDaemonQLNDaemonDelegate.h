/*
 * Defines one interface that is used at both ends of a connection. The helper's implementation
 * does the work, while the proxy implements the same methods by sending requests, so calling code
 * can hold either. A request travels from a proxy method under an operation name to
 * dispatchRequest(), which calls the matching method on the implementation, and the completion's
 * values travel back as the reply. Adding an operation means a new virtual method, a name, a
 * dispatch branch and a proxy override, all agreeing on argument keys and types.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/ipc.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

// What the privileged helper answers. Each operation replies exactly once.
class VKLaunchDaemonQLNDaemonDelegate {
 public:
  using ErrorCompletion = std::function<void(const platform::ErrorRef&)>;
  using Services = std::optional<std::vector<std::string>>;

  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~VKLaunchDaemonQLNDaemonDelegate() = default;

  // A null error passed to the completion means success, here and in the other operations that
  // report one.
  virtual void qlnEnableVeskDaemonsWithBool_withCompletion(bool enable,
                                                           ErrorCompletion completion) = 0;
  virtual void qlnDeletePairedStoreWithUUID_withCompletion(const platform::UUID& pairingID,
                                                           ErrorCompletion completion) = 0;
  // `keep` may be empty, and dispatchRequest() passes an empty list through like any other, so an
  // implementation has to expect it.
  virtual void qlnCleanupPairingStoreWithUUIDs_withCompletion(
      const std::vector<platform::UUID>& keep, ErrorCompletion completion) = 0;
  // `services` has three forms to handle: nullopt when no list was given, an empty list, and a
  // list of names. The wire format keeps them distinct.
  virtual void qlnQuarantineDataWithStoreUUID_services_completion(const platform::UUID& pairingID,
                                                                  const Services& services,
                                                                  ErrorCompletion completion) = 0;
  // The completion has no error parameter, so an implementation cannot report a failure through
  // it.
  virtual void qlnDeleteQuarantinedDataWithStoreUUID_completion(
      const platform::UUID& pairingID, std::function<void()> completion) = 0;
  virtual void qlnUnquarantineDataWithStoreUUID_services_completion(
      const platform::UUID& pairingID, const Services& services, ErrorCompletion completion) = 0;
  // The completion gets nullopt when there is no hash. Through the proxy, a hash field that is not
  // data looks the same.
  virtual void qlnGetBackupHashWithCompletion(
      std::function<void(const std::optional<platform::Data>&)> completion) = 0;
  // The flag and the error arrive together, so check the error before relying on the flag.
  virtual void qlnCheckIfFlaggedForRecoveryWithCompletion(
      std::function<void(bool flagged, const platform::ErrorRef&)> completion) = 0;
  virtual void qlnClearRecoveryFlagWithCompletion(ErrorCompletion completion) = 0;
};

namespace VKLaunchDaemonQLNDaemonWire {
// The operation names on the wire.
inline constexpr const char* kEnable = "qlnEnableVeskDaemonsWithBool:withCompletion:";
// The proxy sends these strings and dispatchRequest() compares them exactly, colons included. If
// client and helper disagree on one, the request is refused as unknown.
inline constexpr const char* kDeletePairedStore = "qlnDeletePairedStoreWithUUID:withCompletion:";
inline constexpr const char* kCleanup = "qlnCleanupPairingStoreWithUUIDs:withCompletion:";
inline constexpr const char* kQuarantine = "qlnQuarantineDataWithStoreUUID:services:completion:";
inline constexpr const char* kDeleteQuarantined = "qlnDeleteQuarantinedDataWithStoreUUID:completion:";
inline constexpr const char* kUnquarantine = "qlnUnquarantineDataWithStoreUUID:services:completion:";
inline constexpr const char* kGetBackupHash = "qlnGetBackupHashWithCompletion:";
inline constexpr const char* kCheckRecovery = "qlnCheckIfFlaggedForRecoveryWithCompletion:";
inline constexpr const char* kClearRecovery = "qlnClearRecoveryFlagWithCompletion:";

// Serves one request on `helper`; false (and nothing replied) for an unknown operation
// or ill-typed arguments, which the caller answers with an empty reply.
bool dispatchRequest(VKLaunchDaemonQLNDaemonDelegate& helper, const std::string& operation,
                     const platform::Value& body, std::function<void(platform::Value)> reply);
}  // namespace VKLaunchDaemonQLNDaemonWire

// The client side: each call becomes a request on the connection. A failure to reach
// the helper, or a reply that cannot be read, goes to the error handler instead of the
// completion; one of them runs, on the connection's queue.
class VKLaunchDaemonQLNDaemonProxy : public VKLaunchDaemonQLNDaemonDelegate {
 public:
  // Either argument may be empty. Without a connection, each call fails with the
  // connection-invalid error. Without an error handler, such failures are dropped and the caller's
  // completion does not run.
  VKLaunchDaemonQLNDaemonProxy(platform::ipc::ConnectionRef connection,
                               platform::ipc::ErrorHandler errorHandler);

  void qlnEnableVeskDaemonsWithBool_withCompletion(bool enable, ErrorCompletion completion) override;
  void qlnDeletePairedStoreWithUUID_withCompletion(const platform::UUID& pairingID,
                                                   ErrorCompletion completion) override;
  void qlnCleanupPairingStoreWithUUIDs_withCompletion(const std::vector<platform::UUID>& keep,
                                                      ErrorCompletion completion) override;
  void qlnQuarantineDataWithStoreUUID_services_completion(const platform::UUID& pairingID,
                                                          const Services& services,
                                                          ErrorCompletion completion) override;
  void qlnDeleteQuarantinedDataWithStoreUUID_completion(const platform::UUID& pairingID,
                                                        std::function<void()> completion) override;
  void qlnUnquarantineDataWithStoreUUID_services_completion(const platform::UUID& pairingID,
                                                            const Services& services,
                                                            ErrorCompletion completion) override;
  void qlnGetBackupHashWithCompletion(
      std::function<void(const std::optional<platform::Data>&)> completion) override;
  void qlnCheckIfFlaggedForRecoveryWithCompletion(
      std::function<void(bool flagged, const platform::ErrorRef&)> completion) override;
  void qlnClearRecoveryFlagWithCompletion(ErrorCompletion completion) override;

 private:
  // `handleReply` gets a reply already known to be a dictionary. It returns true once it has dealt
  // with the reply, or false, without running the completion, to have it reported as a bad reply.
  void send(const char* operation, platform::Value::Dictionary arguments,
            std::function<bool(const platform::Value::Dictionary& reply)> handleReply);
  // For operations whose reply holds just an error field; it wraps send() with a reader for that
  // field.
  void sendForError(const char* operation, platform::Value::Dictionary arguments,
                    ErrorCompletion completion);

  // May be null; send() tests it on each call.
  platform::ipc::ConnectionRef connection_;
  // Copied into each pending request, so it can run after the proxy has been destroyed. Whatever
  // it captures must allow for that.
  platform::ipc::ErrorHandler errorHandler_;
};
