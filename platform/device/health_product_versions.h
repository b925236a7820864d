#pragma once

#include <string>

// Where the health products' version files live: one property list per product, named
// "<product>.plist", in healthProductVersionsDirectory().
namespace platform::device {

// Entries of a product's version file.
inline constexpr const char* kHealthProductBundleVersionKey = "BundleVersion";
inline constexpr const char* kHealthProductDeviceIdentifierKey = "UDIDeviceIdentifier";
inline constexpr const char* kHealthProductDateOfManufactureKey = "DateOfManufacture";

inline constexpr const char* kHealthProductVersionsSubdirectory = "usr/share/vesk/health-product-versions";

std::string healthProductVersionsDirectory();

}  // namespace platform::device
