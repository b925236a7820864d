#pragma once

#include <optional>

#include "platform/runtime/value.h"

// A size of two 32-bit floats.
struct VKSize {
  float width = 0;
  float height = 0;
  bool operator==(const VKSize&) const = default;
};

// Boxing of geometry values into property values. The runtime's Value has no boxed-value
// kind, so a boxed size is a dictionary tagged with the size's type encoding under
// kBoxedTypeKey; sizeValue() is how a reader (the property codec) tells it from an
// ordinary dictionary.
struct VKValueGeometryExtensions {
  static constexpr const char* kBoxedTypeKey = "VKBoxedValueType";
  static constexpr const char* kSizeTypeEncoding = "{VKSize=ff}";
  static constexpr const char* kWidthKey = "width";
  static constexpr const char* kHeightKey = "height";

  static platform::Value vkValueWithSize(VKSize size);
  // The size a boxed size holds; nullopt for any other value.
  static std::optional<VKSize> sizeValue(const platform::Value& value);
};
