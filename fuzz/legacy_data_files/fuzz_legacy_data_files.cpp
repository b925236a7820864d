// Arbitrary bytes as the two legacy data files of the single-device layout. A file that
// decodes must archive again to bytes that decode; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "daemon/foundation/VKDataFile.h"
#include "daemon/foundation/VKFoundationFacilities.h"
#include "daemon/foundation/testing/FakeStateMachineServices.h"
#include "framework/veskregistry/VKKeyedUnarchiver.h"

namespace {
// A file's property monitor is made with the facilities its reader hands in, as the
// daemon's import does.
template <typename T>
void roundTrip(const platform::Data& bytes, const platform::DecodingContext& context) {
  auto file = VKKeyedUnarchiver::unarchivedObjectOfClass_fromData<T>(T::kClassName, bytes, nullptr, &context);
  if (!file) return;
  (void)file->description();
  auto again = platform::KeyedArchiver::archivedDataWithRootObject(file);
  if (!again) std::abort();
  if (!VKKeyedUnarchiver::unarchivedObjectOfClass_fromData<T>(T::kClassName, *again, nullptr, &context)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    registerFakeStateMachineClass();
    VKRegisterLegacyDataFileClasses();
    return true;
  }();
  (void)registered;
  static const VKFoundationFacilities facilities = VKFoundationFacilities::inForce();
  static const platform::DecodingContext context = platform::DecodingContext().set(facilities);
  const platform::Data bytes(data, data + size);
  roundTrip<VKDataFile>(bytes, context);
  roundTrip<VKSecureDataFile>(bytes, context);
  return 0;
}
