/*
 * Packs a VKSize into a tagged dictionary and unpacks it again.
 */
#include "daemon/foundation/VKValueGeometryExtensions.h"

using platform::Value;

Value VKValueGeometryExtensions::vkValueWithSize(VKSize size) {
  return Value(Value::Dictionary{
      {Value(kBoxedTypeKey), Value(kSizeTypeEncoding)},
      {Value(kWidthKey), Value(size.width)},
      {Value(kHeightKey), Value(size.height)},
  });
}

std::optional<VKSize> VKValueGeometryExtensions::sizeValue(const Value& value) {
  const auto* dict = value.asDictionary();
  // The exact count keeps a dictionary with a further key from passing as a size and losing that
  // key.
  if (!dict || dict->size() != 3) return std::nullopt;
  const Value* type = value.get(kBoxedTypeKey);
  const Value* width = value.get(kWidthKey);
  const Value* height = value.get(kHeightKey);
  // Numbers of another kind, such as an integer width, are refused and not converted.
  if (!type || !width || !height || !type->asString() || *type->asString() != kSizeTypeEncoding ||
      width->type() != Value::Type::Float || height->type() != Value::Type::Float) {
    return std::nullopt;
  }
  return VKSize{static_cast<float>(*width->asDouble()), static_cast<float>(*height->asDouble())};
}
