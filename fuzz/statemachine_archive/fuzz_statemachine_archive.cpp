// Arbitrary bytes as a state machine file and as a recovery file: what decodes must archive again, and that
// archive must decode to the same bytes once more.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "daemon/statemachine/VKRecoveryManager.h"
#include "daemon/statemachine/VKStateMachine.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setStandardErrorLogging(false);
  // Both classes are registered once here, before any input is decoded.
  VKStateMachine::registerArchivedClass();
  VKRecoveryManager::registerArchivedClass();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Data bytes(data, data + size);
  // The same bytes are tried as both kinds of file; failing as a recovery file does not end the
  // run.
  if (auto manager = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKRecoveryManager>("VKRecoveryManager", bytes)) {
    auto again = platform::KeyedArchiver::archivedDataWithRootObject(manager);
    // A failed archive leaves `second` null, so the one check below covers failing to archive, to
    // decode and to repeat the bytes.
    auto second = again ? platform::KeyedUnarchiver::unarchivedObjectOfClass<VKRecoveryManager>("VKRecoveryManager", *again)
                        : nullptr;
    if (!second || platform::KeyedArchiver::archivedDataWithRootObject(second) != again) {
      std::fprintf(stderr, "a recovery file does not archive again stably\n");
      std::abort();
    }
  }
  auto machine = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKStateMachine>("VKStateMachine", bytes);
  if (!machine) return 0;
  auto again = platform::KeyedArchiver::archivedDataWithRootObject(machine);
  // Tested on its own, so that *again below is never read from an empty optional.
  if (!again) {
    std::fprintf(stderr, "a decoded state machine does not archive again\n");
    std::abort();
  }
  auto second = platform::KeyedUnarchiver::unarchivedObjectOfClass<VKStateMachine>("VKStateMachine", *again);
  // The two archives are compared with each other, not with the input, whose bytes may be laid out
  // differently.
  if (!second || platform::KeyedArchiver::archivedDataWithRootObject(second) != again) {
    std::fprintf(stderr, "a state machine archive is not stable\n");
    std::abort();
  }
  return 0;
}
