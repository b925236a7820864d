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
// Larger frames are refused, so a peer cannot make us allocate without bound.
inline constexpr uint32_t kMaximumFrameSize = 4 * 1024 * 1024;

std::string encodeFrame(const Value::Dictionary& message);
// The payload length from a header, or nullopt when it exceeds the maximum.
std::optional<uint32_t> decodeHeader(const uint8_t* header);
// A message from a payload; nullopt (and a reason) for anything that is not a
// well-formed dictionary.
std::optional<Value::Dictionary> decodePayload(std::string_view payload, std::string* reason);

}  // namespace platform::ipc::wire
