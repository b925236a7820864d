// Arbitrary text into the tagged JSON codec of value trees (preferences, registry files,
// ipc frames). Whatever decodes must encode to text that decodes to an equal value and
// encodes to the same text again; a failure must come with a reason.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/runtime/value_json.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_value_json: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Value value;
  std::string reason;
  if (!platform::decodeValueJSON(text, value, reason)) {
    check(!reason.empty(), "a failure without a reason");
    return 0;
  }
  const std::string encoded = platform::encodeValueJSON(value);
  platform::Value again;
  std::string why;
  check(platform::decodeValueJSON(encoded, again, why), "an encoded value does not decode");
  check(again == value, "a value does not survive a round trip");
  check(platform::encodeValueJSON(again) == encoded, "encoding is not deterministic");
  (void)value.description();
  return 0;
}
