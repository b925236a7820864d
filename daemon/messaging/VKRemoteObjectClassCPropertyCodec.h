#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/records/VKPBPropertiesChanged.h"
#include "framework/veskregistry/VKPBProperty.h"
#include "platform/runtime/value.h"

// Packs property dictionaries into property records and back. These are the class-C
// endpoint's property operations; they use none of its state.
//
// Kinds that travel: null (never sent), the integer widths, bool, float, double,
// string, UUID, data, array, set, dictionary, nested. Other kinds vanish. Integers keep
// their width and signedness; a bool travels as a boolean.
class VKRemoteObjectClassCPropertyCodec {
 public:
  // Values nested deeper than this are left out when packing and unpacking, so that a
  // packed record stays well inside the reader's nesting limit.
  static constexpr int kMaxValueDepth = 64;

  // The packed value, or nullptr for null and for kinds that do not travel.
  static std::shared_ptr<VKPBPropertyValue> _packPropertyValue(const platform::Value& value);
  // A property with `name`; its value is absent when the value packs to nothing.
  static std::shared_ptr<VKPBProperty> _packProperty_withValue(const std::string& name,
                                                               const platform::Value& value);
  // nullptr for an empty dictionary that is not the complete set (nothing to send).
  // Entries whose key is not a string are left out.
  static std::shared_ptr<VKPBPropertiesChanged> packProperties_thisIsAllOfThem(
      const platform::Value::Dictionary& properties, bool thisIsAllOfThem);

  // The unpacked value; a null Value when there is nothing to unpack.
  static platform::Value _unpackPropertyValue(const std::shared_ptr<VKPBPropertyValue>& value);
  // The unpacked value; the name is handed out even when the value is null.
  static platform::Value _unpackProperty_name(const std::shared_ptr<VKPBProperty>& property,
                                              std::optional<std::string>* name);
  // Name to value; a later property replaces an earlier one of the same name, and one
  // whose value unpacks to null removes it.
  static platform::Value::Dictionary _unpackProperties(
      const std::vector<std::shared_ptr<VKPBProperty>>& properties);
};
