#pragma once

// Names under which saga steps find their collaborators in the service registry, and the
// type each is registered as.
//   "VKRegistry"        std::shared_ptr<VKRegistryServer>  (the daemon)
//   "VKRootCommander"   std::shared_ptr<VKRootCommander>
//   "EPSagaServiceNameEPSagaServiceOOBStash"  std::shared_ptr<EPSagaServiceOOBStash>
//   (the watch application manager is the platform's shared connection, not a service)

inline constexpr const char* EPSagaServiceNameVKRegistry = "VKRegistry";
inline constexpr const char* EPSagaServiceNameVKRootCommander = "VKRootCommander";
inline constexpr const char* EPSagaServiceNameOOBStash = "EPSagaServiceNameEPSagaServiceOOBStash";
