// Arbitrary bytes as a client request's body (one frame's payload), decoded as the
// request of every pairing and registry operation, and as its reply the way a client
// reads it. Whatever decodes must encode to a body that decodes to the same again;
// nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/veskregistry/VKClientWire.h"
#include "platform/ipc/wire.h"

namespace {

void checkStable(std::optional<platform::Value> (*normalize)(const std::string&, const platform::Value&),
                 const std::string& operation, const platform::Value& body) {
  auto once = normalize(operation, body);
  if (!once) return;
  auto twice = normalize(operation, *once);
  if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string reason;
  auto message = platform::ipc::wire::decodePayload(std::string_view(reinterpret_cast<const char*>(bytes), size), &reason);
  if (!message) return 0;
  const platform::Value body(*message);
  for (const auto* names : {&VKClientWire::pairingOperationNames(), &VKClientWire::registryOperationNames()}) {
    for (const char* operation : *names) {
      checkStable(VKClientWire::normalizedRequestBody, operation, body);
      checkStable(VKClientWire::normalizedReplyBody, operation, body);
    }
  }
  return 0;
}
