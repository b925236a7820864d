/*
 * Opens a library with dlopen, looks up the entry function named after the bundle's class and
 * calls it once per load. Both failures go through one helper that fills `error` if given.
 */
#include "platform/accessibility/bundle_loader.h"

#include <dlfcn.h>

namespace platform::accessibility {

bool loadAccessibilityBundle(const std::string& libraryPath, const std::string& entryClassName, ErrorRef* error) {
  auto fail = [&](int64_t code, std::string reason) {
    if (error) {
      *error = Error::make(kBundleErrorDomain, code,
                           {{Value("FilePath"), Value(libraryPath)},
                            {Value(ErrorKey::kLocalizedFailureReason), Value(std::move(reason))}});
    }
    return false;
  };
  // RTLD_LOCAL: one bundle's symbols never satisfy another's.
  void* handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Read once into a variable, since dlerror() clears its message when called.
    const char* message = dlerror();
    return fail(kErrorBundleNotLoadable, message ? message : "dlopen failed");
  }
  const std::string entryName = entryClassName + kBundleInitializeSuffix;
  auto entry = reinterpret_cast<BundleInitializeFunction>(dlsym(handle, entryName.c_str()));
  if (!entry) return fail(kErrorBundleEntryMissing, "no entry " + entryName);
  // The handle is never closed, so the code stays mapped.
  entry();
  if (error) *error = nullptr;
  return true;
}

}  // namespace platform::accessibility
