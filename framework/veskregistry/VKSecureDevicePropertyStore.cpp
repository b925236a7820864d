/*
 * Keeps secure values in a map from identifier to value and turns that map into a plain dictionary
 * value and back. A value enters through storeSecureProperty, which hands out a new placeholder;
 * resolve and securePropertyForID lead from the placeholder to the value.
 * VKSecurePropertyIDsInCollection gathers the placeholders a device collection still holds, in the
 * form retainOnly takes to drop the rest. The map and the save block are shared between threads,
 * so the methods that touch them take the one lock.
 */
#include "framework/veskregistry/VKSecureDevicePropertyStore.h"

#include "framework/veskregistry/VKPropertyClasses.h"
#include "platform/runtime/format.h"

using platform::UUID;
using platform::Value;

std::optional<Value> VKSecureDevicePropertyStore::securePropertyForID(
    const VKSecureDevicePropertyID& identifier) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = values_.find(identifier.identifier());
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<VKSecureDevicePropertyID> VKSecureDevicePropertyStore::storeSecureProperty(
    const Value& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  VKSecureDevicePropertyID identifier = VKSecureDevicePropertyID::newID();
  values_.insert_or_assign(identifier.identifier(), value);
  // The block sees the store with the new value already in it, and runs with the lock held; the
  // recursive mutex lets it call value() or values() from this thread. With no block set, the
  // value lives in memory only.
  if (save_ && !save_(*this)) {
    // Never hand out a placeholder whose value is not kept.
    values_.erase(identifier.identifier());
    return std::nullopt;
  }
  return identifier;
}

std::optional<Value> VKSecureDevicePropertyStore::resolve(const Value& value) const {
  // Looks at the outermost value only: a placeholder nested in an array, set or dictionary comes
  // back as it is.
  if (auto identifier = VKSecureDevicePropertyID::fromValue(value)) return securePropertyForID(*identifier);
  return value;
}

size_t VKSecureDevicePropertyStore::count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return values_.size();
}

std::map<UUID, Value> VKSecureDevicePropertyStore::values() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A copy made under the lock, so the caller can walk it while other threads change the store.
  return values_;
}

// Does not call the save block: a true result tells the caller that memory has changed since the
// last save.
bool VKSecureDevicePropertyStore::retainOnly(const std::set<UUID>& referenced) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  bool removed = false;
  for (auto it = values_.begin(); it != values_.end();) {
    if (referenced.count(it->first)) {
      ++it;
    } else {
      // erase() gives the next position; advancing the erased iterator would be undefined.
      it = values_.erase(it);
      removed = true;
    }
  }
  return removed;
}

const platform::ClassNames& VKSecureDevicePropertyStore::enclosedClassTypes() {
  static const platform::ClassNames classes = [] {
    platform::ClassNames names{
        VKPropertyClassUUID, VKPropertyClassNumber, VKPropertyClassString,
        VKPropertyClassDictionary, VKPropertyClassDate, VKPropertyClassSet,
        VKPropertyClassError, VKPropertyClassData, VKPropertyClassBoxedValue,
        VKPropertyClassArray, VKPropertyClassNull};
    names.insert("VKSecureDevicePropertyStore");
    names.insert("VKSecureDevicePropertyID");
    return names;
  }();
  return classes;
}

// One "properties" entry holding a dictionary of identifier to value, the shape that fromValue
// reads back.
Value VKSecureDevicePropertyStore::value() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Value::Dictionary properties;
  for (const auto& [id, v] : values_) properties.emplace(Value(id), v);
  return Value(Value::Dictionary{{Value("properties"), Value(std::move(properties))}});
}

// All or nothing: one key that is no UUID rejects the whole dictionary. An empty dictionary gives
// an empty store, and the new store has no save block until one is set.
std::shared_ptr<VKSecureDevicePropertyStore> VKSecureDevicePropertyStore::fromValue(
    const Value& value, std::string* reason) {
  const Value* properties = value.get("properties");
  if (!properties || !properties->isDictionary()) {
    if (reason) *reason = "missing properties";
    return nullptr;
  }
  std::map<UUID, Value> values;
  for (const auto& [idValue, v] : *properties->asDictionary()) {
    auto id = idValue.asUUID();
    if (!id) {
      if (reason) *reason = "malformed identifier";
      return nullptr;
    }
    values.emplace(*id, v);
  }
  return std::make_shared<VKSecureDevicePropertyStore>(std::move(values));
}

void VKSecureDevicePropertyStore::setSaveBlock(std::function<bool(const VKSecureDevicePropertyStore&)> block) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  save_ = std::move(block);
}

std::string VKSecureDevicePropertyStore::description() const {
  return platform::format("<VKSecureDevicePropertyStore %lu values>",
                          static_cast<unsigned long>(count()));
}

namespace {
// A placeholder is tested for first and ends the descent; otherwise the search goes into array and
// set elements and dictionary values.
void collectIDs(const Value& value, std::set<UUID>& out) {
  if (auto id = VKSecureDevicePropertyID::fromValue(value)) {
    out.insert(id->identifier());
    return;
  }
  if (const auto* array = value.asArray()) {
    for (const Value& v : *array) collectIDs(v, out);
  } else if (const auto* set = value.asSet()) {
    for (const Value& v : *set) collectIDs(v, out);
  } else if (const auto* dict = value.asDictionary()) {
    for (const auto& [k, v] : *dict) collectIDs(v, out);
  }
}
}  // namespace

std::set<UUID> VKSecurePropertyIDsInCollection(const VKMutableDeviceCollection& collection) {
  std::set<UUID> ids;
  for (const auto& [pairingID, device] : collection.devices()) {
    for (const auto& [key, value] : device->properties()) collectIDs(value, ids);
  }
  return ids;
}
