/*
 * Opens a shared library, finds the entry named after the file and runs it on the caller's table.
 * A failing step returns early with the path and reason in the error, before the table is handed
 * over.
 */
#include "platform/assistanthost/bundle_loader.h"

#include <dlfcn.h>

#include <filesystem>

namespace platform::assistanthost {

bool loadBundle(const std::string& path, HandlerTable& table, ErrorRef* error) {
  auto fail = [&](int64_t code, std::string reason) {
    if (error) {
      *error = Error::make(kBundleErrorDomain, code,
                           {{Value("FilePath"), Value(path)},
                            {Value(ErrorKey::kLocalizedFailureReason), Value(std::move(reason))}});
    }
    return false;
  };
  const std::string name = std::filesystem::path(path).stem().string();
  if (name.empty()) return fail(kErrorBundleNotLoadable, "no bundle name");
  // RTLD_LOCAL: one bundle's symbols never satisfy another's.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Reading dlerror also clears its message, so it is read once and kept.
    const char* message = dlerror();
    return fail(kErrorBundleNotLoadable, message ? message : "dlopen failed");
  }
  // For "/x/Foo.so" the stem is "Foo" and the entry "FooRegisterClasses".
  const std::string entryName = name + kBundleRegisterClassesSuffix;
  auto entry = reinterpret_cast<BundleRegisterClassesFunction>(dlsym(handle, entryName.c_str()));
  if (!entry) return fail(kErrorBundleEntryMissing, "no entry " + entryName);
  entry(&table);
  if (error) *error = nullptr;
  return true;
}

}  // namespace platform::assistanthost
