// Arbitrary bytes as the terms event log file, and as a client's request body. A log
// that decodes must archive again to bytes that decode to the same log; a log made of
// the input's texts must survive its own file; nothing may crash.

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
  // The input's bytes as the texts of a well-formed log, so the decoder sees them inside
  // a valid file too.
  std::string text(reinterpret_cast<const char*>(bytes), size);
  auto made = std::make_shared<VKTermsEventCollection>();
  for (size_t start = 0; start <= text.size() && made->count() < 4; start += 16) {
    auto event = std::make_shared<VKTermsEvent>();
    event->setTermsText(text.substr(start, 16));
    event->setAcknowledgedDeviceName(text.substr(0, start));
    event->_setEventType(static_cast<int64_t>(start) - 1);
    made->addObject(event);
  }
  made->setTermsDigests(true);
  if (auto file = platform::KeyedArchiver::archivedDataWithRootObject(made)) {
    made->setTermsDigests(false);
    auto reread = VKTermsEventCollection::collectionFromData(*file, &error);
    if (!reread || reread->description() != made->description()) std::abort();
  }
  std::string reason;
  if (auto message = platform::ipc::wire::decodePayload(
          std::string_view(reinterpret_cast<const char*>(bytes), size), &reason)) {
    VKTermsAcknowledgementRegistryWire::decodeRequest(platform::Value(*message), &error);
  }
  return 0;
}
