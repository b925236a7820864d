// Arbitrary bytes as the UDID file of the state directory: the keyed unarchiver reads the
// tracker's record from them; what decodes answers whether the device changed and
// archives again to bytes that decode. Nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "daemon/bluetooth/EPUDIDTracker.h"
#include "platform/deviceattributes/deviceattributes.h"
#include "platform/log/log.h"
#include "platform/runtime/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (platform::setStandardErrorLogging(false), EPUDIDData::registerArchivedClass(), true);
  (void)ready;
  platform::ErrorRef error;
  auto record = platform::KeyedUnarchiver::unarchivedObjectOfClass<EPUDIDData>(
      EPUDIDData::kDescriptor.name, platform::Data(data, data + size), &error);
  if (!record) {
    if (!error) std::abort();
    return 0;
  }
  // The target is a process entry of its own: it hands the record the device attributes in force.
  (void)record->UDIDChanged(platform::deviceattributes::DeviceAttributes::shared());
  auto archive = platform::KeyedArchiver::archivedDataWithRootObject(record, &error);
  if (!archive) std::abort();
  if (!platform::KeyedUnarchiver::unarchivedObjectOfClass<EPUDIDData>(EPUDIDData::kDescriptor.name, *archive, &error)) {
    std::abort();
  }
  return 0;
}
