#pragma once

// One named scalable-pipe endpoint, registered while handles need it: the manager makes a
// platform pipe manager with its first handle, registers the endpoint once that is powered
// on, reports availability 1 while the endpoint is registered, and tracks whether a pipe to
// it is connected. Managers are found by endpoint name in the process-wide registry.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "daemon/bluetooth/EPResource.h"
#include "platform/bluetooth/bluetooth.h"

inline constexpr const char* EPScalablePipeManagerErrorDomain = "com.orvix.extensiblepair.tandrel.scalablepipemanager";

class EPScalablePipeManagerManager;

// The platform pipe manager's events: a handle passes each to its owner, the manager
// fans each out to its handles.
#define EP_PIPE_MANAGER_EVENTS                                                                                           \
  void pipeManagerDidUpdateState(const platform::bluetooth::PipeManagerRef& manager) override;                           \
  void pipeManagerPipeDidConnect(const platform::bluetooth::PipeManagerRef& manager,                                     \
                                 const platform::bluetooth::PipeRef& pipe) override;                                     \
  void pipeManagerEndpointDidUnregister(const platform::bluetooth::PipeManagerRef& manager,                              \
                                        const std::string& name) override;                                               \
  void pipeManagerPipeDidDisconnect(const platform::bluetooth::PipeManagerRef& manager,                                  \
                                    const platform::bluetooth::PipeRef& pipe, const platform::ErrorRef& error) override; \
  void pipeManagerEndpointDidRegister(const platform::bluetooth::PipeManagerRef& manager, const std::string& name,       \
                                      const platform::ErrorRef& error) override;

class EPScalablePipeManager : public EPEventResource<platform::bluetooth::PipeManagerDelegate> {
 public:
  static constexpr const char* kClassName = "EPScalablePipeManager";
  std::string className() const override { return kClassName; }

  std::shared_ptr<EPScalablePipeManagerManager> managerManager() const;
  platform::bluetooth::PipeManagerRef manager() const;
  bool isConnected() const { return _isConnected; }
  void setIsConnected(bool connected) { _isConnected = connected; }

  EP_PIPE_MANAGER_EVENTS

 private:
  bool _isConnected = false;
};

// Lives on the factory queue (a resource manager's), checked at each entry.
class EPScalablePipeManagerManager
    : public EPEventResourceManager<EPScalablePipeManager, platform::bluetooth::PipeManagerDelegate> {
 public:
  // On EPFactory.queue.
  static std::shared_ptr<EPScalablePipeManagerManager> initWithName_type_priority(const std::string& name, int32_t type,
                                                                                  int32_t priority);
  EPScalablePipeManagerManager(std::string name, int32_t type, int32_t priority);  // use the init above

  std::string className() const override { return "EPScalablePipeManagerManager"; }

  std::shared_ptr<EPScalablePipeManager> newManagerWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner);
  EPResourceRef newResourceWithDelegate(const std::shared_ptr<EPResourceOwnerDelegate>& owner) override;

  const platform::bluetooth::PipeManagerRef& manager() const { return _manager; }
  const std::string& name() const { return _name; }
  int32_t type() const { return _type; }
  int32_t priority() const { return _priority; }
  bool isConnected() const { return _isConnected; }
  void setIsConnected(bool connected);
  bool endpointIsRegistered() const { return _endpointIsRegistered; }
  void update();

  EP_PIPE_MANAGER_EVENTS

 protected:
  void createResource() override;
  void destroyResource() override;

 private:
  bool poweredOn() const;
  void unregisterEndpoint();

  platform::bluetooth::PipeManagerRef _manager;
  bool _didRequestEndpoint = false;
  std::string _name;
  bool _isConnected = false;
  int32_t _type;
  int32_t _priority;
  bool _endpointIsRegistered = false;
};

// One pipe manager per endpoint name, for the whole process, held weakly: the caller keeps
// what it takes.
class EPScalablePipeManagerManagerFactory {
 public:
  static const std::shared_ptr<EPScalablePipeManagerManagerFactory>& sharedPipeManagerManagerFactory();

  // An existing manager for the name keeps its own type and priority.
  std::shared_ptr<EPScalablePipeManagerManager> pipeManagerManagerWithName_type_priority(const std::string& name,
                                                                                         int32_t type, int32_t priority);

 private:
  std::map<std::string, std::weak_ptr<EPScalablePipeManagerManager>> _pipeManagers;
};
