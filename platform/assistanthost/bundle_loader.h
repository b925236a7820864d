#pragma once

// Loading of the voice assistant's plug-in bundles. A bundle named N (the file "N.so")
// exports one C entry, N + kBundleRegisterClassesSuffix, taking the host's handler table:
// through it the bundle puts its handler classes in the table, and the host then makes
// handlers by class name. A loaded bundle stays for the life of the process.

#include <string>

#include "platform/assistanthost/assistanthost.h"
#include "platform/runtime/error.h"

namespace platform::assistanthost {

inline constexpr const char* kBundleRegisterClassesSuffix = "RegisterClasses";
using BundleRegisterClassesFunction = void (*)(HandlerTable* table);

inline constexpr const char* kBundleErrorDomain = "com.orvix.assistant.bundle";
inline constexpr int64_t kErrorBundleNotLoadable = 1;
inline constexpr int64_t kErrorBundleEntryMissing = 2;

// False, with the reason in `error`, when the file cannot be loaded or lacks its entry.
bool loadBundle(const std::string& path, HandlerTable& table, ErrorRef* error = nullptr);

}  // namespace platform::assistanthost
