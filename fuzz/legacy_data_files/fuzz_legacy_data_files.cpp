// Arbitrary bytes as the two legacy data files of the single-device layout. A file that
// decodes must archive again to bytes that decode; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "daemon/foundation/VKDataFile.h"
#include "daemon/foundation/testing/FakeStateMachineServices.h"
#include "framework/veskregistry/VKKeyedUnarchiver.h"

namespace {
template <typename T>
void roundTrip(const platform::Data& bytes) {
  auto file = VKKeyedUnarchiver::unarchivedObjectOfClass_fromData<T>(T::kClassName, bytes);
  if (!file) return;
  (void)file->description();
  auto again = platform::KeyedArchiver::archivedDataWithRootObject(file);
  if (!again) std::abort();
  if (!VKKeyedUnarchiver::unarchivedObjectOfClass_fromData<T>(T::kClassName, *again)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    registerFakeStateMachineClass();
    VKRegisterLegacyDataFileClasses();
    return true;
  }();
  (void)registered;
  const platform::Data bytes(data, data + size);
  roundTrip<VKDataFile>(bytes);
  roundTrip<VKSecureDataFile>(bytes);
  return 0;
}
