#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/error.h"

namespace platform::paths {

inline constexpr const char* kDefaultStateDirectory = "/var/mobile/Library/DeviceRegistry.state";
inline constexpr const char* kDefaultPreferencesDirectory = "/var/mobile/Library/Preferences";
inline constexpr const char* kDefaultRunDirectory = "/var/run/veskregistry";
// The library directory of the daemon's user (where the state directory lies, too).
inline constexpr const char* kDefaultLibraryDirectory = "/var/mobile/Library";

inline constexpr const char* kStateDirectoryVariable = "VESK_STATE_DIR";
inline constexpr const char* kPreferencesDirectoryVariable = "VESK_PREFS_DIR";
inline constexpr const char* kRunDirectoryVariable = "VESK_RUN_DIR";
inline constexpr const char* kLibraryDirectoryVariable = "VESK_LIBRARY_DIR";

// Each directory is, in order of precedence: the one set here (by a test or the command
// line), the environment variable's value when set and not empty, or the default.
// Thread-safe.
std::string stateDirectory();        // the registry state directory
std::string preferencesDirectory();  // one file per preferences domain
std::string runDirectory();          // sockets
std::string libraryDirectory();      // the user's library: local pairing stores

// The root under which the system's own files are read (the entitlements table, the serial
// number, bundles, product versions): the one set here (tests), else VESK_SYSTEM_ROOT when set
// and not empty, else "/". Thread-safe; the setter returns the setting it replaces.
inline constexpr const char* kSystemRootVariable = "VESK_SYSTEM_ROOT";
std::string systemRootDirectory();
std::string setSystemRootDirectory(std::string directory);

// True when any of the four comes from a setting or its environment variable rather
// than its default.
bool anyDirectoryExplicitlySet();

// Set the directory; an empty string drops the setting. Each returns the setting it
// replaced ("" when there was none), so a caller can put it back.
std::string setStateDirectory(std::string directory);
std::string setPreferencesDirectory(std::string directory);
std::string setRunDirectory(std::string directory);
std::string setLibraryDirectory(std::string directory);

// Applies "--state-dir DIR", "--prefs-dir DIR", "--run-dir DIR" and "--library-dir DIR"
// (or "--state-dir=DIR")
// and returns the other arguments in order, argv[0] left out. An option without a
// directory is an error (GeneralError::kInvalidArgument), and then nothing is applied.
std::optional<std::vector<std::string>> applyCommandLineOptions(int argc, const char* const* argv,
                                                                ErrorRef* error = nullptr);

}  // namespace platform::paths
