#pragma once

// Loading of accessibility bundles into a process. A bundle names its entry class; its
// library exports that class's initialisation as the C function
// <entry class> + kBundleInitializeSuffix, which the runtime calls once after loading, on
// the main thread. A loaded bundle stays for the life of the process.

#include <string>

#include "platform/runtime/error.h"

namespace platform::accessibility {

inline constexpr const char* kBundleInitializeSuffix = "_accessibilityInitializeBundle";
using BundleInitializeFunction = void (*)();

inline constexpr const char* kBundleErrorDomain = "com.orvix.accessibility.bundle";
inline constexpr int64_t kErrorBundleNotLoadable = 1;
inline constexpr int64_t kErrorBundleEntryMissing = 2;

// False, with the reason in `error`, when the library cannot be loaded or lacks the entry.
bool loadAccessibilityBundle(const std::string& libraryPath, const std::string& entryClassName,
                             ErrorRef* error = nullptr);

}  // namespace platform::accessibility
