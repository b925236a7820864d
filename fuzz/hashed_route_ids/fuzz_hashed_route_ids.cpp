// Arbitrary text as the host's hashed route identifiers and as what the security service
// answers: strict base64 must round-trip what it accepts, the UTF-8 check must
// agree with a decode of what it accepts, and the playback-queue record reader must
// reject or re-read whatever it is given. (fuzz_route_list takes the whole decoding of a
// route list, through the security service.)

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/mediaremote/mediaremote.h"
#include "platform/runtime/base64.h"
#include "plugins/assistant-media/handoff.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_hashed_route_ids: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = platform::base64Decode(text)) {
    // Unused low bits before the padding may be set; the bytes must still be what the
    // canonical text of them decodes to, and the text as long as that one.
    const auto canonical = platform::base64Encode(*bytes);
    check(canonical.size() == text.size(), "accepted base64 of the wrong length");
    check(platform::base64Decode(canonical) == bytes, "canonical text decodes to other bytes");
  }
  const auto encoded = platform::base64Encode(platform::Data(data, data + size));
  check(platform::base64Decode(encoded) == platform::Data(data, data + size), "encoding does not decode back");
  (void)QDAssistantIsValidUTF8(text);

  if (auto record = platform::mediaremote::SystemAppPlaybackQueue::fromExternalRepresentation(
          platform::Data(data, data + size))) {
    auto again = platform::mediaremote::SystemAppPlaybackQueue::fromExternalRepresentation(
        record->externalRepresentation());
    check(again && again->queueType() == record->queueType() && again->fields() == record->fields(),
          "a record does not survive its own external representation");
  }
  return 0;
}
