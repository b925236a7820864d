#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/data.h"
#include "platform/runtime/value.h"

// Frames on a socket: a 4-byte big-endian length, then the message as tagged JSON.
namespace platform::ipc::wire {

inline constexpr size_t kHeaderSize = 4;
// Larger frames are refused at their header, before any of the payload is read.
inline constexpr uint32_t kMaximumFrameSize = 1024 * 1024;
// Deeper JSON is refused before it is decoded (each tagged value is two levels).
inline constexpr size_t kMaximumNesting = 128;

std::string encodeFrame(const Value::Dictionary& message);
// The payload length from a header, or nullopt when it exceeds the maximum.
std::optional<uint32_t> decodeHeader(const uint8_t* header);
// False when the JSON text nests deeper than `limit` (a scan that allocates nothing).
bool withinNestingLimit(std::string_view json, size_t limit = kMaximumNesting);
// A message from a payload; nullopt (and a reason) for anything that is not a
// well-formed dictionary within the nesting limit.
std::optional<Value::Dictionary> decodePayload(std::string_view payload, std::string* reason);

// Cuts a byte stream into frame payloads. Memory grows only as payload bytes arrive,
// never to the size a header announces, and a finished payload is handed over whole.
class FrameReader {
 public:
  enum class Result {
    kNeedMore,   // every byte offered was taken
    kHeader,     // a header was read; announcedSize() tells the payload's length
    kFrame,      // a payload is complete: takeFrame()
    kOversized,  // the header announces more than the maximum
  };
  // Takes bytes from [data, data + size) and sets *used to how many it took; it stops
  // after a header and after a frame, so the caller can act before reading on.
  Result feed(const uint8_t* data, size_t size, size_t* used);
  std::string takeFrame();
  uint32_t announcedSize() const { return announced_; }
  // Payload bytes held for the frame being read.
  size_t buffered() const { return payload_.size(); }
  bool readingPayload() const { return inPayload_; }
  // Some bytes of a frame not yet whole were taken.
  bool midFrame() const { return inPayload_ || headerBytes_ > 0; }

 private:
  uint8_t header_[kHeaderSize] = {};
  size_t headerBytes_ = 0;
  bool inPayload_ = false;
  bool complete_ = false;
  uint32_t announced_ = 0;
  std::string payload_;
};

}  // namespace platform::ipc::wire
