// Arbitrary bytes as the terms event log file, and as a client's request body. A log
// that decodes must archive again to bytes that decode to the same log; nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/core/VKTermsAcknowledgementRegistryProxy.h"
#include "daemon/core/VKTermsEventCollection.h"
#include "platform/ipc/wire.h"
#include "platform/runtime/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  platform::Data data(bytes, bytes + size);
  platform::ErrorRef error;
  if (auto log = VKTermsEventCollection::collectionFromData(data, &error)) {
    auto again = platform::KeyedArchiver::archivedDataWithRootObject(log);
    if (!again) std::abort();
    auto reread = VKTermsEventCollection::collectionFromData(*again, &error);
    if (!reread || reread->description() != log->description()) std::abort();
  }
  std::string reason;
  if (auto message = platform::ipc::wire::decodePayload(
          std::string_view(reinterpret_cast<const char*>(bytes), size), &reason)) {
    VKTermsAcknowledgementRegistryWire::decodeRequest(platform::Value(*message), &error);
  }
  return 0;
}
