/*
 * Loads a plug-in bundle in stages: open the library, find its entry point, check the entry, make
 * the principal instance. The first stage to fail ends the load with an error naming the path and
 * reason, and a LoadedPlugin is built only after all have passed.
 */
#include "platform/accounts/plugin_loader.h"

#include <dlfcn.h>

namespace platform::accounts {
namespace {

ErrorRef loadError(int64_t code, const std::string& path, std::string reason) {
  return Error::make(kErrorDomain, code,
                     {{Value("FilePath"), Value(path)},
                      {Value(ErrorKey::kLocalizedFailureReason), Value(std::move(reason))}});
}

}  // namespace

std::shared_ptr<LoadedPlugin> LoadedPlugin::load(const std::string& path, ErrorRef* error) {
  auto fail = [&](int64_t code, std::string reason) -> std::shared_ptr<LoadedPlugin> {
    if (error) *error = loadError(code, path, std::move(reason));
    return nullptr;
  };
  // RTLD_LOCAL: one bundle's symbols never satisfy another's.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* message = dlerror();
    // dlerror may return null, and a std::string must not be built from a null pointer.
    return fail(kErrorPluginNotLoadable, message ? message : "dlopen failed");
  }
  auto entryFunction = reinterpret_cast<PluginEntryFunction>(dlsym(handle, kPluginEntrySymbol));
  if (!entryFunction) return fail(kErrorPluginEntryMissing, "no entry point");
  const PluginEntry* entry = entryFunction();
  // The version is compared before the later fields are read, since another ABI version may lay
  // them out differently.
  if (!entry || entry->abiVersion != kPluginABIVersion || !entry->createPrincipal ||
      !entry->principalClassName) {
    return fail(kErrorPluginIncompatible, "incompatible entry");
  }
  auto instance = entry->createPrincipal();
  if (!instance) return fail(kErrorPluginIncompatible, "no principal instance");
  std::shared_ptr<LoadedPlugin> plugin(new LoadedPlugin());
  plugin->path_ = path;
  plugin->principalClassName_ = entry->principalClassName;
  plugin->instance_ = std::move(instance);
  plugin->handle_ = handle;
  // Clears an error left in the caller's variable by an earlier load.
  if (error) *error = nullptr;
  return plugin;
}

void* LoadedPlugin::symbol(const std::string& name) const {
  return handle_ ? dlsym(handle_, name.c_str()) : nullptr;
}

}  // namespace platform::accounts
