#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

namespace platform::store {

inline constexpr const char* kJSONErrorDomain = "com.orvix.platform.store.json";
inline constexpr int64_t kJSONErrorMalformed = 1;
inline constexpr int64_t kJSONErrorInvalidValue = 2;

// Plain JSON as the store sends it: objects become dictionaries with string keys, numbers
// 64-bit integers (unsigned above the signed range) or doubles. Malformed text, or text
// nested deeper than 200 levels, yields nullopt and kJSONErrorMalformed, never an exception.
std::optional<Value> decodeJSON(std::string_view text, ErrorRef* error = nullptr);

// One compact text. A value JSON cannot represent (data, dates, UUIDs, errors, sets,
// dictionaries with keys that are not strings, non-finite numbers) yields nullopt and
// kJSONErrorInvalidValue.
std::optional<std::string> encodeJSON(const Value& value, ErrorRef* error = nullptr);

// A dotted key path ("radioTab.recent") into nested dictionaries. A list met on the way
// yields the list of that member of each element (elements without it are skipped).
std::optional<Value> valueForKeyPath(const Value& root, std::string_view keyPath);

}  // namespace platform::store
