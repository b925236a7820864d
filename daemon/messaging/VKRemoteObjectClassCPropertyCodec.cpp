/*
 * Converts property dictionaries to protobuf records and back. Packing and unpacking mirror each
 * other: both recurse through nested values under the same depth bound, and flags beside a number
 * keep its integer width and sign. Null stands for a part that cannot be carried or read, and
 * containers leave such parts out. A property whose value packs to null still goes out under its
 * name, and the reading side then treats that name as absent.
 */
#include "daemon/messaging/VKRemoteObjectClassCPropertyCodec.h"

#include <cstring>

#include "daemon/foundation/VKValueGeometryExtensions.h"

#include "platform/time/clock.h"

using platform::Value;

namespace {

using PV = std::shared_ptr<VKPBPropertyValue>;

// The width of a small integer travels in isShortOrChar, which has three states: false for 8 bits,
// true for 16 and not set for 32. A UInt8 of 200 is stored as int32 200 with the flag false and
// isUnsigned true.
std::shared_ptr<VKPBNumber> packNumber(const Value& v) {
  auto n = std::make_shared<VKPBNumber>();
  switch (v.type()) {
    case Value::Type::Int8:
    case Value::Type::UInt8:
      n->setInt32Value(static_cast<int32_t>(*v.asInt64()));
      n->setIsShortOrChar(false);
      break;
    case Value::Type::Int16:
    case Value::Type::UInt16:
      n->setInt32Value(static_cast<int32_t>(*v.asInt64()));
      n->setIsShortOrChar(true);
      break;
    case Value::Type::Int32:
      n->setInt32Value(static_cast<int32_t>(*v.asInt64()));
      break;
    case Value::Type::UInt32:
      // The bits are kept and only their reading changes: 4294967295 is stored as -1, and
      // isUnsigned makes unpackNumber turn it back. UInt64 does the same in the 64-bit field.
      n->setInt32Value(static_cast<int32_t>(static_cast<uint32_t>(*v.asUInt64())));
      break;
    case Value::Type::Int64:
      n->setInt64Value(*v.asInt64());
      break;
    case Value::Type::UInt64:
      n->setInt64Value(static_cast<int64_t>(*v.asUInt64()));
      break;
    case Value::Type::Bool:
      n->setBoolValue(*v.asBool());
      break;
    case Value::Type::Float:
      n->setFloatValue(static_cast<float>(*v.asDouble()));
      break;
    case Value::Type::Double:
      n->setDoubleValue(*v.asDouble());
      break;
    default:
      return nullptr;
  }
  switch (v.type()) {
    case Value::Type::UInt8:
    case Value::Type::UInt16:
    case Value::Type::UInt32:
    case Value::Type::UInt64:
      n->setIsUnsigned(true);
      break;
    default:
      break;
  }
  return n;
}

PV pack(const Value& v, int depth);

// Packs the elements of an array or set into `out`, leaving out those that pack to null.
template <typename Container>
void packElements(const Container& elements, VKPBPropertyValue& out, int depth) {
  for (const Value& e : elements) {
    // Dropped elements leave no gap, so [1, null, 2] is packed as [1, 2].
    if (PV p = pack(e, depth + 1)) out.addArrayValues(std::move(p));
  }
}

PV pack(const Value& v, int depth) {
  // Levels start at 0, so a value at level kMaxValueDepth is dropped while its container is kept
  // without it.
  if (depth >= VKRemoteObjectClassCPropertyCodec::kMaxValueDepth) return nullptr;
  switch (v.type()) {
    case Value::Type::Null:
      return nullptr;
    case Value::Type::Bool:
    case Value::Type::Int8:
    case Value::Type::Int16:
    case Value::Type::Int32:
    case Value::Type::Int64:
    case Value::Type::UInt8:
    case Value::Type::UInt16:
    case Value::Type::UInt32:
    case Value::Type::UInt64:
    case Value::Type::Float:
    case Value::Type::Double: {
      auto out = std::make_shared<VKPBPropertyValue>();
      out->setNumberValue(packNumber(v));
      return out;
    }
    case Value::Type::String: {
      auto out = std::make_shared<VKPBPropertyValue>();
      out->setStringValue(*v.asString());
      return out;
    }
    case Value::Type::UUID: {
      auto out = std::make_shared<VKPBPropertyValue>();
      const platform::UUID uuid = *v.asUUID();
      out->setUUIDValue(platform::Data(uuid.bytes().begin(), uuid.bytes().end()));
      return out;
    }
    case Value::Type::Data: {
      auto out = std::make_shared<VKPBPropertyValue>();
      out->setDataValue(*v.asData());
      return out;
    }
    case Value::Type::Array: {
      auto out = std::make_shared<VKPBPropertyValue>();
      packElements(*v.asArray(), *out, depth);
      return out;
    }
    case Value::Type::Set: {
      auto out = std::make_shared<VKPBPropertyValue>();
      packElements(*v.asSet(), *out, depth);
      out->setIsSet(true);
      return out;
    }
    case Value::Type::Dictionary: {
      auto out = std::make_shared<VKPBPropertyValue>();
      // Tested before the entries are walked, because a size is held as a dictionary too. It
      // travels as a record of its own, and unpack rebuilds it through the same helper class.
      if (const auto size = VKValueGeometryExtensions::sizeValue(v)) {
        auto record = std::make_shared<VKPBSize>();
        record->setWidth(size->width);
        record->setHeight(size->height);
        out->setSizeValue(std::move(record));
        return out;
      }
      // An entry becomes one list element: the packed value with its packed key attached. {"a": 1}
      // gives a single element with the number 1 and the dictionaryKey "a". If the key or the
      // value packs to null, the entry is left out whole.
      for (const auto& [key, value] : *v.asDictionary()) {
        PV k = pack(key, depth + 1);
        if (!k) continue;
        PV e = pack(value, depth + 1);
        if (!e) continue;
        e->setDictionaryKey(std::move(k));
        out->addArrayValues(std::move(e));
      }
      return out;
    }
    default:  // dates, errors: not a property kind
      return nullptr;
  }
}

Value unpackNumber(const VKPBNumber& n) {
  bool isUnsigned = n.hasIsUnsigned() && n.isUnsigned();
  if (n.hasInt32Value()) {
    int32_t i = n.int32Value();
    // Presence is tested before the value, because a missing flag means 32 bits, not 8. For a
    // stored 200 with the flag false and isUnsigned true, the cast gives a uint8_t of 200.
    if (n.hasIsShortOrChar()) {
      if (n.isShortOrChar()) {
        return isUnsigned ? Value(static_cast<uint16_t>(i)) : Value(static_cast<int16_t>(i));
      }
      return isUnsigned ? Value(static_cast<uint8_t>(i)) : Value(static_cast<int8_t>(i));
    }
    return isUnsigned ? Value(static_cast<uint32_t>(i)) : Value(i);
  }
  if (n.hasInt64Value()) {
    int64_t i = n.int64Value();
    return isUnsigned ? Value(static_cast<uint64_t>(i)) : Value(i);
  }
  if (n.hasFloatValue()) return Value(n.floatValue());
  if (n.hasDoubleValue()) return Value(n.doubleValue());
  if (n.hasBoolValue()) return Value(n.boolValue());
  return Value();
}

// The first field found decides the kind, and the list is read just when no single-value field is
// set. A value's own dictionaryKey is not looked at here; the dictionary branch reads it from the
// element.
Value unpack(const VKPBPropertyValue* v, int depth) {
  if (!v || depth >= VKRemoteObjectClassCPropertyCodec::kMaxValueDepth) return Value();
  if (v->hasNumberValue()) return unpackNumber(*v->numberValue());
  if (v->hasSizeValue()) {
    const auto& size = v->sizeValue();
    return VKValueGeometryExtensions::vkValueWithSize(VKSize{size->width(), size->height()});
  }
  if (v->hasStringValue()) return Value(v->stringValue());
  if (v->hasUUIDValue()) {
    const platform::Data& d = v->uUIDValue();
    // Fewer than 16 bytes make no identifier: left out.
    if (d.size() < 16) return Value();
    platform::UUID::Bytes b;
    // Bytes after the sixteenth are ignored.
    std::memcpy(b.data(), d.data(), 16);
    return Value(platform::UUID(b));
  }
  if (v->hasDataValue()) return Value(v->dataValue());
  const auto& list = v->arrayValues();
  // An empty array, set or dictionary is packed without elements, so it comes back as null.
  if (list.empty()) return Value();
  // The first element decides for the whole list. If it has a key, the list is a dictionary, and a
  // later element without a key is skipped.
  if (list.front() && list.front()->hasDictionaryKey()) {
    Value::Dictionary dict;
    for (const auto& e : list) {
      if (!e) continue;
      Value key = unpack(e->dictionaryKey().get(), depth + 1);
      if (key.isNull()) continue;
      Value value = unpack(e.get(), depth + 1);
      // The last entry for a key wins, and a null one takes the key out: a=1 followed by an
      // unreadable value for a leaves no a.
      if (value.isNull()) dict.erase(key);
      else dict.insert_or_assign(std::move(key), std::move(value));
    }
    if (dict.empty()) return Value();
    return Value(std::move(dict));
  }
  if (v->hasIsSet() && v->isSet()) {
    Value::Set set;
    for (const auto& e : list) {
      Value u = unpack(e.get(), depth + 1);
      if (!u.isNull()) set.insert(std::move(u));
    }
    if (set.empty()) return Value();
    return Value(std::move(set));
  }
  Value::Array array;
  array.reserve(list.size());
  for (const auto& e : list) {
    Value u = unpack(e.get(), depth + 1);
    if (!u.isNull()) array.push_back(std::move(u));
  }
  if (array.empty()) return Value();
  return Value(std::move(array));
}

}  // namespace

std::shared_ptr<VKPBPropertyValue> VKRemoteObjectClassCPropertyCodec::_packPropertyValue(
    const Value& value) {
  return pack(value, 0);
}

std::shared_ptr<VKPBProperty> VKRemoteObjectClassCPropertyCodec::_packProperty_withValue(
    const std::string& name, const Value& value) {
  auto p = std::make_shared<VKPBProperty>();
  p->setName(name);
  p->setValue(_packPropertyValue(value));
  return p;
}

std::shared_ptr<VKPBPropertiesChanged>
VKRemoteObjectClassCPropertyCodec::packProperties_thisIsAllOfThem(
    const Value::Dictionary& properties, bool thisIsAllOfThem) {
  // Null tells the sender that there is nothing to send. An empty set marked complete still gives
  // a record.
  if (properties.empty() && !thisIsAllOfThem) return nullptr;
  auto changed = std::make_shared<VKPBPropertiesChanged>();
  changed->setThisIsAllOfThem(thisIsAllOfThem);
  changed->setBornOn(platform::Clock::wallNow());
  for (const auto& [key, value] : properties) {
    const std::string* name = key.asString();
    // Property names are strings, so entries under other keys are skipped.
    if (!name) continue;
    changed->addProperties(_packProperty_withValue(*name, value));
  }
  return changed;
}

Value VKRemoteObjectClassCPropertyCodec::_unpackPropertyValue(
    const std::shared_ptr<VKPBPropertyValue>& value) {
  return unpack(value.get(), 0);
}

Value VKRemoteObjectClassCPropertyCodec::_unpackProperty_name(
    const std::shared_ptr<VKPBProperty>& property, std::optional<std::string>* name) {
  // Cleared first, so a name from an earlier call cannot be taken for this property's. The name
  // may be set while the returned value is null, and _unpackProperties relies on telling the two
  // apart.
  if (name) *name = std::nullopt;
  if (!property) return Value();
  if (name && property->hasName()) *name = property->name();
  return _unpackPropertyValue(property->value());
}

Value::Dictionary VKRemoteObjectClassCPropertyCodec::_unpackProperties(
    const std::vector<std::shared_ptr<VKPBProperty>>& properties) {
  Value::Dictionary out;
  for (const auto& p : properties) {
    std::optional<std::string> name;
    Value value = _unpackProperty_name(p, &name);
    if (!name) continue;
    // A null value removes what the list gave earlier under the same name: x=1 followed by x
    // without a value leaves no x. Otherwise the last value wins.
    if (value.isNull()) out.erase(Value(*name));
    else out.insert_or_assign(Value(*name), std::move(value));
  }
  return out;
}
