// Arbitrary bytes as one frame from a peer: a 4-byte length, then the payload. The header
// must refuse exactly the lengths above the limit; a payload that decodes must frame and
// decode again to the same message. The message then reaches a service connection, which
// must answer a well-formed request exactly once, under its id, and ignore anything else.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"

namespace {

using platform::Value;
namespace wire = platform::ipc::wire;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_ipc_wire: %s\n", what);
    std::abort();
  }
}

// Delivers at once what the test hands it and keeps what the service sends back.
class ScriptedChannel : public platform::ipc::Channel {
 public:
  void start(platform::DispatchQueueRef, MessageHandler onMessage, platform::Block onClose) override {
    onMessage_ = std::move(onMessage);
    onClose_ = std::move(onClose);
  }
  bool send(const Value::Dictionary& message) override {
    sent.push_back(message);
    return true;
  }
  void close() override {
    onMessage_ = nullptr;
    onClose_ = nullptr;
  }
  platform::ipc::PeerCredentials peerCredentials() const override { return {}; }

  void deliver(Value::Dictionary message) {
    if (onMessage_) onMessage_(std::move(message));
  }
  void peerCloses() {
    if (auto handler = onClose_) handler();
  }

  std::vector<Value::Dictionary> sent;

 private:
  MessageHandler onMessage_;
  platform::Block onClose_;
};

const Value* field(const Value::Dictionary& d, const char* name) {
  auto it = d.find(Value(name));
  return it == d.end() ? nullptr : &it->second;
}

void serve(const Value::Dictionary& message) {
  static const platform::DispatchQueueRef queue = platform::DispatchQueue::create("fuzz.ipc.service");
  auto channel = std::make_shared<ScriptedChannel>();
  auto connection = platform::ipc::ServerConnection::create(channel, queue);
  int requests = 0;
  connection->setRequestHandler([&](const std::string&, const Value& body,
                                    platform::ipc::ServerConnection::Reply reply) {
    ++requests;
    reply(body);
    reply(Value("a second answer"));  // must be dropped
  });
  connection->start();
  channel->deliver(message);

  const Value* kind = field(message, "kind");
  const Value* id = field(message, "id");
  const Value* operation = field(message, "operation");
  const bool wellFormed = kind && kind->asString() && *kind->asString() == "request" && id &&
                          id->asUInt64() && operation && operation->asString();
  check(requests == (wellFormed ? 1 : 0), "a request reached the handler wrongly");
  check(channel->sent.size() == (wellFormed ? 1u : 0u), "a request was not answered exactly once");
  if (wellFormed) {
    const Value::Dictionary& reply = channel->sent.front();
    const Value* replyKind = field(reply, "kind");
    const Value* replyID = field(reply, "id");
    check(replyKind && *replyKind == Value("reply"), "the answer is not a reply");
    check(replyID && replyID->asUInt64() == id->asUInt64(), "the reply carries another id");
    const Value* body = field(message, "body");
    const Value* replyBody = field(reply, "body");
    check(replyBody && *replyBody == (body ? *body : Value()), "the reply lost its body");
  }
  channel->peerCloses();
  connection->close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setStandardErrorLogging(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < wire::kHeaderSize) return 0;
  const uint32_t length = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                          (uint32_t{data[2]} << 8) | uint32_t{data[3]};
  const auto header = wire::decodeHeader(data);
  check(header.has_value() == (length <= wire::kMaximumFrameSize), "the header limit is wrong");
  check(!header || *header == length, "the header misreads the length");

  // The payload is whatever follows, as if the peer had sent that many bytes.
  const std::string_view payload(reinterpret_cast<const char*>(data) + wire::kHeaderSize,
                                 size - wire::kHeaderSize);
  std::string reason;
  auto message = wire::decodePayload(payload, &reason);
  if (!message) {
    check(!reason.empty(), "a refused payload without a reason");
    return 0;
  }
  const std::string frame = wire::encodeFrame(*message);
  check(frame.size() >= wire::kHeaderSize, "a frame without a header");
  const auto framed = wire::decodeHeader(reinterpret_cast<const uint8_t*>(frame.data()));
  check(framed && *framed == frame.size() - wire::kHeaderSize, "a frame's header disagrees with its payload");
  auto again = wire::decodePayload(std::string_view(frame).substr(wire::kHeaderSize), &reason);
  check(again && *again == *message, "a message does not survive framing");

  serve(*message);
  return 0;
}
