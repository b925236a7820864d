#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/accounts/account_store.h"
#include "platform/runtime/error.h"

// Loading of notification plug-in bundles into the accounts daemon. A bundle is a
// shared library that exports one C entry point, kPluginEntrySymbol, answering its
// PluginEntry: the ABI version it was built for, the name of its principal class and
// the factory of that class. Nothing else is looked up by name on the daemon's behalf.
namespace platform::accounts {

inline constexpr uint32_t kPluginABIVersion = 1;
inline constexpr const char* kPluginEntrySymbol = "VeskAccountsNotificationPluginEntry";

struct PluginEntry {
  uint32_t abiVersion;
  const char* principalClassName;
  NotificationPluginRef (*createPrincipal)();
};
using PluginEntryFunction = const PluginEntry* (*)();

inline constexpr int64_t kErrorPluginNotLoadable = 10;
inline constexpr int64_t kErrorPluginEntryMissing = 11;
inline constexpr int64_t kErrorPluginIncompatible = 12;

// A loaded bundle. The library stays loaded for the life of the process: objects it made
// may outlive this handle.
class LoadedPlugin {
 public:
  // nullptr and an error when the file cannot be loaded, exports no entry, declares
  // another ABI version or makes no instance.
  static std::shared_ptr<LoadedPlugin> load(const std::string& path, ErrorRef* error = nullptr);

  const std::string& path() const { return path_; }
  const std::string& principalClassName() const { return principalClassName_; }
  const NotificationPluginRef& instance() const { return instance_; }
  // An exported symbol of the bundle, or nullptr.
  void* symbol(const std::string& name) const;

 private:
  LoadedPlugin() = default;
  std::string path_;
  std::string principalClassName_;
  NotificationPluginRef instance_;
  void* handle_ = nullptr;
};

}  // namespace platform::accounts
