/*
 * Wraps one IPC connection so that a request has a single completion for both outcomes. create
 * stores the default bound and resumes the connection before returning it; requests without a
 * bound of their own take that default, and the handlers pass straight to the connection.
 */
#include "framework/veskregistry/VKQLNClientConnection.h"

std::shared_ptr<VKQLNClientConnection> VKQLNClientConnection::create(std::string serviceName, Options options) {
  std::shared_ptr<VKQLNClientConnection> client(new VKQLNClientConnection());
  client->connection_ = platform::ipc::Connection::create(std::move(serviceName), {});
  client->options_ = options;
  client->connection_->resume();
  return client;
}

void VKQLNClientConnection::setNoticeHandler(NoticeHandler handler) {
  connection_->setMessageHandler(std::move(handler));
}

void VKQLNClientConnection::setInvalidationHandler(platform::Block handler) {
  connection_->setInvalidationHandler(std::move(handler));
}

void VKQLNClientConnection::sendRequest(std::string operation, platform::Value body, Completion completion) {
  // With default options this passes 30 seconds; an explicit 0 in the other overload lifts the
  // bound for that request alone.
  sendRequest(std::move(operation), std::move(body), options_.requestTimeout, std::move(completion));
}

void VKQLNClientConnection::sendRequest(std::string operation, platform::Value body, double timeoutSeconds,
                                        Completion completion) {
  // One completion per request, whichever way it ends.
  auto shared = std::make_shared<Completion>(std::move(completion));
  connection_->sendRequest(
      std::move(operation), std::move(body),
      [shared](const platform::Value& reply) {
        if (*shared) (*shared)(reply, nullptr);
      },
      [shared](const platform::ErrorRef& error) {
        // An empty completion is allowed and ignores the outcome. Callers should test the error,
        // since a failure comes with an empty value.
        if (*shared) (*shared)(platform::Value(), error);
      },
      timeoutSeconds);
}

void VKQLNClientConnection::invalidate() { connection_->invalidate(); }
