#pragma once

#include <optional>
#include <string>

#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

// Reads the health products' version files (property lists in the health
// product-version directory, "<product>.plist").
class VKWXProductVersions {
 public:
  static constexpr const char* kBackgroundAtrialFibrillationDetection =
      "BackgroundAtrialFibrillationDetection";
  static constexpr const char* kElectrocardiogramRecording = "ElectrocardiogramRecording";

  // Nothing, with *error set, when the file cannot be read or holds no dictionary.
  static std::optional<platform::Value> _infoDictionaryForProductWithName_error(
      const std::string& name, platform::ErrorRef* error);
  // Each entry is used only when it is a string; a missing or other entry gives nothing
  // without an error.
  static std::optional<std::string> versionForProductWithName_error(const std::string& name,
                                                                    platform::ErrorRef* error);
  static std::optional<std::string> UDIDeviceIdentifierForProductWithName_error(
      const std::string& name, platform::ErrorRef* error);
  static std::optional<std::string> dateOfManufactureForProductWithName_error(
      const std::string& name, platform::ErrorRef* error);
  // The entry `key` of a dictionary read by _infoDictionaryForProductWithName_error, under the
  // same rule: one file read serves all of a product's entries.
  static std::optional<std::string> stringEntryOfInfoDictionary(const platform::Value& info,
                                                                const char* key);
};
