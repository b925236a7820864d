/*
 * Keeps the process-wide map from class name to transaction descriptor. The first call of shared()
 * fills it from the two descriptor lists; after that, registration and lookups may come from any
 * thread, since each takes mutex_.
 */
#include "daemon/migration/EPTransaction.h"

#include "daemon/migration/EPSagaTransactionClasses.h"
#include "daemon/migration/EPSagaTransactionStepClasses.h"

EPTransactionClassTable& EPTransactionClassTable::shared() {
  // Initialised once even under concurrent first calls, and never deleted, so references and found
  // descriptors stay usable through process exit.
  static EPTransactionClassTable* table = [] {
    auto* t = new EPTransactionClassTable();
    for (const auto* descriptor : EPSagaTransactionClasses()) t->registerClass(*descriptor);
    for (const auto* descriptor : EPSagaTransactionStepClasses()) t->registerClass(*descriptor);
    return t;
  }();
  return *table;
}

bool EPTransactionClassTable::registerClass(const EPTransactionClass& descriptor) {
  if (descriptor.name.empty() || !descriptor.make) return false;
  std::lock_guard lock(mutex_);
  auto it = classes_.find(descriptor.name);
  // Registering the same name with the same maker again succeeds; with another maker it is refused
  // and the first entry stays.
  if (it != classes_.end()) return it->second.make == descriptor.make;
  // The table keeps its own copy of the name, so a descriptor from any source stays valid.
  auto& stored = names_.emplace_back(std::make_unique<std::string>(descriptor.name));
  EPTransactionClass copy = descriptor;
  copy.name = *stored;
  classes_.emplace(*stored, copy);
  return true;
}

const EPTransactionClass* EPTransactionClassTable::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = classes_.find(name);
  // The pointer is used after the lock is released, which works because registration adds entries
  // and never replaces one.
  return it == classes_.end() ? nullptr : &it->second;
}

std::vector<std::string> EPTransactionClassTable::classNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, descriptor] : classes_) names.push_back(name);
  return names;
}
