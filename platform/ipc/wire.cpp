#include "platform/ipc/wire.h"

#include "platform/prefs/value_json.h"

namespace platform::ipc::wire {

std::string encodeFrame(const Value::Dictionary& message) {
  const std::string payload = encodeValueJSON(Value(message));
  std::string frame;
  frame.reserve(kHeaderSize + payload.size());
  const auto size = static_cast<uint32_t>(payload.size());
  frame.push_back(static_cast<char>((size >> 24) & 0xff));
  frame.push_back(static_cast<char>((size >> 16) & 0xff));
  frame.push_back(static_cast<char>((size >> 8) & 0xff));
  frame.push_back(static_cast<char>(size & 0xff));
  frame += payload;
  return frame;
}

std::optional<uint32_t> decodeHeader(const uint8_t* header) {
  const uint32_t size = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                        (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (size > kMaximumFrameSize) return std::nullopt;
  return size;
}

std::optional<Value::Dictionary> decodePayload(std::string_view payload, std::string* reason) {
  Value value;
  std::string why;
  if (!decodeValueJSON(payload, value, why)) {
    if (reason) *reason = why;
    return std::nullopt;
  }
  const auto* dictionary = value.asDictionary();
  if (!dictionary) {
    if (reason) *reason = "message is not a dictionary";
    return std::nullopt;
  }
  return *dictionary;
}

}  // namespace platform::ipc::wire
