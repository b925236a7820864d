#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/ipc.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

// A client's connection to one of the daemon's services: requests with a default bound,
// one completion each (the reply, or an error), and the service's notices. Completions
// and notices run on the connection's queue.
class VKQLNClientConnection {
 public:
  struct Options {
    // Every request fails with the transport's timeout error after this long; 0: no bound.
    double requestTimeout = 30;
  };
  using Completion = std::function<void(const platform::Value& reply, const platform::ErrorRef& error)>;
  using NoticeHandler = std::function<void(const std::string& name, const platform::Value& body)>;

  static std::shared_ptr<VKQLNClientConnection> create(std::string serviceName, Options options);
  static std::shared_ptr<VKQLNClientConnection> create(std::string serviceName) { return create(std::move(serviceName), Options{}); }

  void setNoticeHandler(NoticeHandler handler);
  // Runs once when the service cannot be reached or the connection is invalidated.
  void setInvalidationHandler(platform::Block handler);

  void sendRequest(std::string operation, platform::Value body, Completion completion);
  // The same with its own bound (0: none).
  void sendRequest(std::string operation, platform::Value body, double timeoutSeconds, Completion completion);

  void invalidate();
  platform::DispatchQueueRef queue() const { return connection_->queue(); }
  const std::string& serviceName() const { return connection_->serviceName(); }

 private:
  VKQLNClientConnection() = default;
  platform::ipc::ConnectionRef connection_;
  Options options_;
};
