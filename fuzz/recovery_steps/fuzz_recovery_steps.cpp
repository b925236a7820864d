// Arbitrary bytes as a recovery file holding the real step classes: what decodes must
// describe, compare and migrate itself without harm, archive again, and that archive must
// decode to the same bytes once more.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "daemon/statemachine/VKRecoveryManager.h"
#include "daemon/statemachine/VKRecoveryStepKinds.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setStandardErrorLogging(false);
  VKRecoveryManager::registerArchivedClass();
  VKRegisterRecoveryStepClasses();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Data bytes(data, data + size);
  auto manager = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKRecoveryManager>("VKRecoveryManager", bytes);
  if (!manager) return 0;
  auto again = platform::KeyedArchiver::archivedDataWithRootObject(manager);
  auto second = again ? platform::KeyedUnarchiver::unarchivedObjectOfClass<VKRecoveryManager>("VKRecoveryManager", *again)
                      : nullptr;
  if (!second || platform::KeyedArchiver::archivedDataWithRootObject(second) != again) {
    std::fprintf(stderr, "a recovery file with real steps does not archive again stably\n");
    std::abort();
  }
  auto steps = second->recoverySteps();
  for (const auto& step : steps) {
    (void)step->description();
    for (const auto& other : steps) (void)step->isEqual(*other);
    if (step->implements_dependencies()) (void)step->dependencies();
  }
  // Migration rewrites steps in place or replaces them; the result must still archive.
  // (Asked of each step, not of the manager, which would write its file.)
  const platform::Value::Dictionary parameters{{platform::Value("bluetoothUUID"), platform::Value(platform::UUID::random())}};
  for (const auto& step : steps) {
    if (!step->implements_migrateWithDictionary()) continue;
    auto result = step->migrateWithDictionary(parameters);
    auto migrated = result.kind == VKRecoveryStep::Migration::kReplaced ? result.replacement : step;
    if (!migrated || !platform::KeyedArchiver::archivedDataWithRootObject(migrated)) {
      std::fprintf(stderr, "a migrated step does not archive\n");
      std::abort();
    }
  }
  return 0;
}
