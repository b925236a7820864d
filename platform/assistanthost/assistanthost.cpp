/*
 * Implements the host's side of the plug-in contract: objects that convert to and from
 * dictionaries, a table that makes commands and sync handlers by class name, and access to the
 * security service. A handler is registered as a factory, made by name, filled field by field and
 * then performed. The table's maps share one mutex, which is released before a factory runs.
 */
#include "platform/assistanthost/assistanthost.h"

#include <utility>

namespace platform::assistanthost {

const Value* HostObject::property(std::string_view name) const {
  auto it = properties_.find(Value(name));
  // The pointer leads into this object's own properties, so it must not be kept past a removal or
  // the object's life.
  return it == properties_.end() ? nullptr : &it->second;
}

void HostObject::setProperty(const std::string& name, Value value) {
  properties_[Value(name)] = std::move(value);
}

void HostObject::removeProperty(const std::string& name) { properties_.erase(Value(name)); }

Value::Dictionary HostObject::dictionary() const {
  Value::Dictionary d;
  d[Value(DictionaryKey::kClass)] = Value(className_);
  d[Value(DictionaryKey::kGroup)] = Value(group_);
  d[Value(DictionaryKey::kProperties)] = Value(properties_);
  return d;
}

std::string HostObject::description() const {
  return "<" + className_ + " " + Value(properties_).description() + ">";
}

std::optional<HostObject> HostObject::fromDictionary(const Value::Dictionary& dictionary) {
  auto find = [&](const char* key) -> const Value* {
    auto it = dictionary.find(Value(key));
    return it == dictionary.end() ? nullptr : &it->second;
  };
  const Value* cls = find(DictionaryKey::kClass);
  const Value* group = find(DictionaryKey::kGroup);
  const Value* props = find(DictionaryKey::kProperties);
  // Class and group must both be present and be text. Properties may be missing, which gives an
  // object with none, but if present they must be a dictionary with text keys.
  if (!cls || !cls->asString() || !group || !group->asString()) return std::nullopt;
  HostObject object(*cls->asString(), *group->asString());
  if (props) {
    if (!props->asDictionary()) return std::nullopt;
    for (const auto& [k, v] : *props->asDictionary()) {
      if (!k.asString()) return std::nullopt;
      object.setProperty(*k.asString(), v);
    }
  }
  return object;
}

HostObject commandSucceeded() { return HostObject(ClassName::kCommandSucceeded, Group::kSystem); }

HostObject commandFailed(std::optional<std::string> reason, std::optional<int64_t> errorCode) {
  HostObject failed(ClassName::kCommandFailed, Group::kSystem);
  // Only the arguments given become properties: with just the code 1001, the reply has "errorCode"
  // and no "reason" key.
  if (reason) failed.setProperty(Property::kReason, Value(*reason));
  if (errorCode) failed.setProperty(Property::kErrorCode, Value(*errorCode));
  return failed;
}

HandlerTable& HandlerTable::shared() {
  // Never deleted, so the table can still be reached while other static objects are being
  // destroyed at exit.
  static HandlerTable* table = new HandlerTable();
  return *table;
}

void HandlerTable::registerCommand(std::string className, CommandFactory factory) {
  std::lock_guard lock(mutex_);
  commands_[std::move(className)] = std::move(factory);
}

void HandlerTable::registerSyncHandler(std::string className, SyncHandlerFactory factory) {
  std::lock_guard lock(mutex_);
  syncHandlers_[std::move(className)] = std::move(factory);
}

namespace {

// The factory runs outside the lock: it is outside code and may reach the table again.
template <typename Factory>
auto makeFromTable(std::mutex& mutex, const std::map<std::string, Factory, std::less<>>& factories,
                   std::string_view className) -> decltype(std::declval<Factory>()()) {
  Factory factory;
  {
    std::lock_guard lock(mutex);
    auto it = factories.find(className);
    if (it == factories.end()) return nullptr;
    // Works on a copy, because once the lock is released another registration may replace the
    // entry in the map.
    factory = it->second;
  }
  // Calling an empty std::function would throw, so a name registered with one gives nullptr, just
  // like an unknown name.
  return factory ? factory() : nullptr;
}

}  // namespace

CommandRef HandlerTable::makeCommand(std::string_view className) const {
  return makeFromTable(mutex_, commands_, className);
}

SyncHandlerRef HandlerTable::makeSyncHandler(std::string_view className) const {
  return makeFromTable(mutex_, syncHandlers_, className);
}

std::vector<std::string> HandlerTable::commandClassNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // The map is ordered, so the names come out sorted, not in order of registration.
  for (const auto& [name, f] : commands_) names.push_back(name);
  return names;
}

std::vector<std::string> HandlerTable::syncHandlerClassNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, f] : syncHandlers_) names.push_back(name);
  return names;
}

platform::Slot<SecurityService>& SecurityService::slot() {
  static platform::Slot<SecurityService> slot("SecurityService", nullptr);
  return slot;
}

SecurityConnectionRef createSecurityConnection(std::string_view className) {
  // Any other name is turned down before the service is looked up.
  if (className != kSecurityConnectionClassName) return nullptr;
  auto service = SecurityService::shared();
  return service ? service->newConnection() : nullptr;
}

bool Command::setValue_forField(std::string_view field, const Value& value) {
  if (field == "refId") {
    const auto* text = value.asString();
    if (!text) return false;
    setRefId(*text);
    return true;
  }
  if (field == "hashedRouteUIDs") {
    const auto* list = value.asArray();
    if (!list) return false;
    // Collects into a local list first: if the second of two elements is not text, the call
    // returns false and the command keeps its earlier routes.
    std::vector<std::string> uids;
    for (const auto& element : *list) {
      const auto* text = element.asString();
      if (!text) return false;
      uids.push_back(*text);
    }
    setHashedRouteUIDs(std::move(uids));
    return true;
  }
  return false;
}

}  // namespace platform::assistanthost
