#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

// XML property lists: dict, array, string, integer, real, true, false, date, data.
namespace platform::device {

namespace PropertyListError {
inline constexpr const char* kDomain = "com.orvix.platform.propertylist";
inline constexpr int64_t kMalformed = 1;  // not XML, or not a property list we read
}  // namespace PropertyListError

// The root value, or nullopt and *error (PropertyListError, or the file's GeneralError).
std::optional<Value> propertyListFromXML(std::string_view xml, ErrorRef* error = nullptr);
std::optional<Value> readPropertyListFile(const std::string& path, ErrorRef* error = nullptr);

}  // namespace platform::device
