/*
 * Maps class names to decode functions under a reader-writer lock: registration holds it
 * exclusively across the duplicate check and the insert, lookups share it, and returned
 * descriptors live in heap entries whose addresses stay fixed.
 */
#include "platform/runtime/class_table.h"

#include <mutex>

namespace platform {

ClassTable& ClassTable::shared() {
  static ClassTable* table = new ClassTable();  // never destroyed: used until exit
  return *table;
}

bool ClassTable::registerClass(const ClassDescriptor& descriptor) {
  if (descriptor.name.empty() || descriptor.decode == nullptr) return false;
  std::unique_lock lock(mutex_);
  auto it = entries_.find(descriptor.name);
  if (it != entries_.end()) return it->second->descriptor.decode == descriptor.decode;
  auto entry = std::make_unique<Entry>();
  entry->name = std::string(descriptor.name);
  // The view must point into the entry's own string, since the caller's storage may end sooner;
  // that is why the name is copied first.
  entry->descriptor = ClassDescriptor{entry->name, descriptor.decode};
  std::string key = entry->name;
  entries_.emplace(std::move(key), std::move(entry));
  return true;
}

const ClassDescriptor* ClassTable::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second->descriptor;
}

std::vector<std::string> ClassTable::classNames() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

}  // namespace platform
