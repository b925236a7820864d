#pragma once

#include <optional>

#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

// Writes XML property lists that propertyListFromXML reads back: dictionaries with string
// keys (in key order), arrays, strings, integers, reals, booleans, dates and data.
namespace platform::device {

// The XML bytes (UTF-8, version 1.0 format); nullopt and *error (PropertyListError
// kMalformed) for a value no property list can hold (null, UUID, error, set, a
// non-string key) or nesting deeper than 64 levels.
std::optional<Data> xmlDataFromPropertyList(const Value& root, ErrorRef* error = nullptr);

}  // namespace platform::device
