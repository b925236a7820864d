// Arbitrary bytes as what a peer writes on a socket, cut into reads of a size the first
// byte picks. The frame reader must keep no more than the payload a header announced,
// refuse exactly the headers above the limit, and hand over each payload whole; each
// payload goes to the request decoder, which must refuse anything nested beyond the
// limit and give back only messages that survive framing unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ipc/wire.h"
#include "platform/log/log.h"

namespace {

namespace wire = platform::ipc::wire;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_ipc_frames: %s\n", what);
    std::abort();
  }
}

void decode(const std::string& payload) {
  std::string reason;
  auto message = wire::decodePayload(payload, &reason);
  if (!wire::withinNestingLimit(payload)) {
    check(!message && reason == "message nests too deeply", "a message beyond the nesting limit was decoded");
    return;
  }
  if (!message) {
    check(!reason.empty(), "a refused payload without a reason");
    return;
  }
  const std::string frame = wire::encodeFrame(*message);
  auto again = wire::decodePayload(std::string_view(frame).substr(wire::kHeaderSize), &reason);
  check(again && *again == *message, "a message does not survive framing");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setStandardErrorLogging(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;

  wire::FrameReader reader;
  size_t offset = 0;
  size_t headerStart = 0;  // where the frame being read began
  while (offset < length || reader.readingPayload()) {
    const size_t take = std::min(chunk, length - offset);
    size_t used = 0;
    const auto result = reader.feed(stream + offset, take, &used);
    check(used <= take, "the reader took more than it was offered");
    offset += used;
    check(reader.buffered() <= reader.announcedSize(), "the reader holds more than the frame announced");
    if (result == wire::FrameReader::Result::kOversized) {
      check(offset - headerStart == wire::kHeaderSize, "an oversized frame was seen late");
      const uint8_t* h = stream + headerStart;
      const uint32_t announced = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
      check(announced > wire::kMaximumFrameSize, "a frame within the limit was refused");
      return 0;
    }
    if (result == wire::FrameReader::Result::kHeader) {
      check(reader.announcedSize() <= wire::kMaximumFrameSize, "a header above the limit was accepted");
      continue;
    }
    if (result == wire::FrameReader::Result::kFrame) {
      const uint32_t announced = reader.announcedSize();
      const std::string payload = reader.takeFrame();
      check(payload.size() == announced, "a payload of another length than announced");
      check(payload == std::string_view(reinterpret_cast<const char*>(stream) + offset - announced, announced),
            "a payload differs from the bytes sent");
      check(reader.buffered() == 0, "the reader kept memory after a frame");
      decode(payload);
      headerStart = offset;
      continue;
    }
    if (take == 0) break;  // kNeedMore with nothing left: a truncated frame stays unread
  }
  return 0;
}
