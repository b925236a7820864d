#pragma once

#include <string>

// Where the health products' version files live: one property list per product, named
// "<product>.plist", in healthProductVersionsDirectory().
namespace platform::device {

// Entries of a product's version file.
inline constexpr const char* kHealthProductBundleVersionKey = "BundleVersion";
inline constexpr const char* kHealthProductDeviceIdentifierKey = "UDIDeviceIdentifier";
inline constexpr const char* kHealthProductDateOfManufactureKey = "DateOfManufacture";

inline constexpr const char* kSystemRootVariable = "VESK_SYSTEM_ROOT";
inline constexpr const char* kHealthProductVersionsSubdirectory = "usr/share/vesk/health-product-versions";

// The system root: the one set here (tests), else the environment variable when set and
// not empty, else "/". Thread-safe.
std::string systemRootDirectory();
// Returns the setting it replaces ("" for none); an empty string drops the setting.
std::string setSystemRootDirectory(std::string directory);

std::string healthProductVersionsDirectory();

}  // namespace platform::device
