// Arbitrary bytes as a migration routing-slip file: what decodes must archive again to bytes
// that decode to the same archive, and reading every operand (dynamic ones included, which
// may name each other in loops) and describing every entry must not crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "daemon/migration/EPRoutingSlip.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setStandardErrorLogging(false);
  EPRoutingSlip::registerArchivedClasses();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Data bytes(data, data + size);
  auto slip = platform::KeyedUnarchiver::unarchivedObjectOfClass<EPRoutingSlip>(EPRoutingSlip::kClassName, bytes);
  if (!slip) return 0;
  if (!slip->currentEntry()) {
    std::fprintf(stderr, "a decoded slip has no current entry\n");
    std::abort();
  }
  for (const auto& entry : *slip) {
    for (const auto& [name, operand] : entry->operands()) {
      (void)entry->objectForKeyedSubscript(name);
      (void)operand->description();
    }
    (void)entry->description();
  }
  auto again = platform::KeyedArchiver::archivedDataWithRootObject(slip);
  if (!again) {
    std::fprintf(stderr, "a decoded slip does not archive again\n");
    std::abort();
  }
  auto second = platform::KeyedUnarchiver::unarchivedObjectOfClass<EPRoutingSlip>(EPRoutingSlip::kClassName, *again);
  if (!second || platform::KeyedArchiver::archivedDataWithRootObject(second) != again) {
    std::fprintf(stderr, "a routing-slip archive is not stable\n");
    std::abort();
  }
  return 0;
}
