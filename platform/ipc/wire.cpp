/*
 * Turns messages into length-prefixed JSON frames and back. On the way in, FrameReader gathers
 * bytes until a payload is whole, and decodePayload then checks its nesting before the JSON
 * decoder sees it. The reader stops at each header and each finished frame, and the caller must
 * take a finished frame before more bytes are accepted.
 */
#include "platform/ipc/wire.h"

#include <algorithm>

#include "platform/runtime/value_json.h"

namespace platform::ipc::wire {

// A payload of 300 bytes gets the header 00 00 01 2c. The size is not checked here; the sender
// compares it with the maximum.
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

// Needs four readable bytes. 1048576 is accepted and 1048577 is not.
std::optional<uint32_t> decodeHeader(const uint8_t* header) {
  const uint32_t size = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                        (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (size > kMaximumFrameSize) return std::nullopt;
  return size;
}

bool withinNestingLimit(std::string_view json, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  // Brackets inside strings do not count. A backslash skips the next character, so an escaped
  // quote does not end the string.
  for (const char c : json) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the count. Whether brackets match is left to the
        // decoder.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::optional<Value::Dictionary> decodePayload(std::string_view payload, std::string* reason) {
  if (!withinNestingLimit(payload)) {
    if (reason) *reason = "message nests too deeply";
    return std::nullopt;
  }
  Value value;
  std::string why;
  if (!decodeValueJSON(payload, value, why)) {
    if (reason) *reason = why.empty() ? "message is not readable" : why;
    return std::nullopt;
  }
  const auto* dictionary = value.asDictionary();
  if (!dictionary) {
    if (reason) *reason = "message is not a dictionary";
    return std::nullopt;
  }
  return *dictionary;
}

FrameReader::Result FrameReader::feed(const uint8_t* data, size_t size, size_t* used) {
  *used = 0;
  // Takes nothing until takeFrame() is called, so bytes of the next frame cannot mix into this
  // one.
  if (complete_) return Result::kFrame;
  if (!inPayload_) {
    // A header may come in pieces: with 3 bytes held, only 1 more is taken.
    const size_t take = std::min(size, kHeaderSize - headerBytes_);
    std::copy(data, data + take, header_ + headerBytes_);
    headerBytes_ += take;
    *used = take;
    if (headerBytes_ < kHeaderSize) return Result::kNeedMore;
    const auto length = decodeHeader(header_);
    // headerBytes_ stays full, so every further call gives the same answer and the stream cannot
    // go on.
    if (!length) return Result::kOversized;
    announced_ = *length;
    inPayload_ = true;
    headerBytes_ = 0;
    return Result::kHeader;
  }
  // Stops at the frame's end: with 10 announced and 6 held, 4 of 9 offered bytes are taken. With 0
  // announced, a call without bytes completes the frame.
  const size_t take = std::min(size, static_cast<size_t>(announced_) - payload_.size());
  payload_.append(reinterpret_cast<const char*>(data), take);
  *used = take;
  if (payload_.size() < announced_) return Result::kNeedMore;
  complete_ = true;
  return Result::kFrame;
}

std::string FrameReader::takeFrame() {
  std::string frame;
  frame.swap(payload_);  // leaves no capacity behind
  inPayload_ = false;
  complete_ = false;
  announced_ = 0;
  return frame;
}

}  // namespace platform::ipc::wire
