// Arbitrary text into the tagged JSON codec of value trees (preferences, registry files,
// ipc frames). Whatever decodes must encode to text that decodes to an equal value and
// encodes to the same text again; a failure must come with a reason; records streamed
// out of a document must be what the whole tree holds.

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

// Records streamed from the dictionary at "body"/"devices" of a document in the encoder's
// own form must be what the whole tree holds there, and the rest of the document the tree
// with that dictionary emptied. (Other forms may repeat keys, which the two read apart.)
void checkStreamed(std::string_view text) {
  platform::Value::Dictionary streamed;
  platform::Value rest;
  const bool streams = platform::decodeValueJSONStreaming(
      text, {"body", "devices"},
      [&streamed](platform::Value key, platform::StringKeyedDictionary record) {
        platform::Value::Dictionary fields;
        for (auto& [name, item] : record) fields.emplace(platform::Value(name), std::move(item));
        streamed.insert_or_assign(std::move(key), platform::Value(std::move(fields)));
        return true;
      },
      rest);
  if (!streams) return;
  platform::Value tree;
  std::string reason;
  check(platform::decodeValueJSON(text, tree, reason), "streamed text the tree decoder refuses");
  if (platform::encodeValueJSON(tree) != text) return;
  const platform::Value* body = tree.get("body");
  const platform::Value* devices = body ? body->get("devices") : nullptr;
  if (!devices || !devices->asDictionary()) {
    check(streamed.empty() && rest == tree, "records streamed from a document without their dictionary");
    return;
  }
  check(*devices == platform::Value(streamed), "streamed records unlike the tree's");
  platform::Value::Dictionary emptied = *tree.asDictionary();
  platform::Value::Dictionary bodyEmptied = *body->asDictionary();
  bodyEmptied.insert_or_assign(platform::Value("devices"), platform::Value(platform::Value::Dictionary{}));
  emptied.insert_or_assign(platform::Value("body"), platform::Value(std::move(bodyEmptied)));
  check(rest == platform::Value(std::move(emptied)), "the document around streamed records unlike the tree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkStreamed(text);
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
