#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/ipc.h"

namespace platform::ipc::sim {

// An in-process stand-in for a service: while published, connections to its name from
// this process reach `handler` instead of a socket, and the client sees `credentials`
// as its peer. Messages travel by queue, so a test on virtual time sees every request
// and reply after runUntilIdle(). Unpublishing refuses new connections only; destroying
// the service drops every link it accepted, as when a service exits, so no client keeps
// talking to a service that is gone.
class LocalService : public std::enable_shared_from_this<LocalService> {
 public:
  static std::shared_ptr<LocalService> publish(std::string serviceName,
                                               PeerCredentials credentials,
                                               DispatchQueueRef queue,
                                               NewConnectionHandler handler);
  ~LocalService();
  void unpublish();

  const std::string& serviceName() const { return serviceName_; }
  void setCredentials(PeerCredentials credentials);
  PeerCredentials credentials() const;
  size_t connectionCount() const;

  // Internal: makes the channel pair for one client.
  ChannelRef accept();

 private:
  LocalService() = default;
  std::string serviceName_;
  PeerCredentials credentials_;
  DispatchQueueRef queue_;
  NewConnectionHandler handler_;
  size_t connectionCount_ = 0;
  bool published_ = false;
  std::vector<std::weak_ptr<Channel>> serverEnds_;
  mutable std::mutex mutex_;
};

}  // namespace platform::ipc::sim
