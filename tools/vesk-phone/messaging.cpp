/*
 * Sends the phone's messages and lists the watch's, translating between JSON records and the byte
 * fields of control socket requests. Both functions start from the caller's common entries, add
 * their own and go through Session::perform, which has already printed the reason when it returns
 * nothing. The kind table picks the codec, by request or response, in both directions.
 */
#include "tools/vesk-phone/messaging.h"

#include <cstdio>

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "tools/vesk-phone/commands.h"
#include "tools/vesk-phone/output.h"
#include "tools/vesk-phone/session.h"

namespace proto = VKSimulatedPeerProtocol;
using platform::Value;

namespace vesk_phone {

// Reads like "7: ping request" followed by the identifier, then the answered message and the
// record when there are any. An unknown kind is shown by its service and type number.
std::string WatchMessage::words() const {
  std::string out = std::to_string(index) + ": " +
                    (kind ? std::string(kind->name) : service + " type " + std::to_string(type)) +
                    (isResponse ? " response" : " request") + " " + identifier;
  if (!answering.empty()) out += " answering " + answering;
  if (!record.is_null()) out += " " + record.dump();
  return out;
}

std::optional<std::string> sendMessage(Session& session, const std::string& verb, const MessageKind& kind,
                                       bool isResponse, const nlohmann::json& body, const std::string& answering,
                                       const Value::Dictionary& common) {
  const RecordCodec& codec = isResponse ? kind.response : kind.request;
  // Must come before encode: a kind without a response has an empty function there, and calling it
  // would throw.
  if (!codec.recordName) {
    std::fprintf(stderr, "vesk-phone: %s: %s has no response\n", verb.c_str(), kind.name);
    return std::nullopt;
  }
  std::string problem;
  // A null body stands for a record with no fields set, while encode itself refuses null as not
  // being an object.
  auto data = codec.encode(body.is_null() ? nlohmann::json::object() : body, &problem);
  if (!data) {
    std::fprintf(stderr, "vesk-phone: %s: %s\n", verb.c_str(), problem.c_str());
    return std::nullopt;
  }
  Value::Dictionary request = common;
  put(request, proto::kService, Value(kind.service));
  put(request, proto::kType, Value(kind.type));
  put(request, proto::kIsResponse, Value(isResponse));
  put(request, proto::kData, Value(*data));
  if (!answering.empty()) put(request, proto::kAnswering, Value(answering));
  auto reply = session.perform(verb, proto::kSendMessage, request, timeoutOf(common));
  if (!reply) return std::nullopt;
  return text(*reply, proto::kIdentifier);
}

std::optional<std::vector<WatchMessage>> watchMessages(Session& session, const std::string& verb,
                                                       const MessageKind* kind, uint64_t since, double wait,
                                                       const Value::Dictionary& common, uint64_t* next) {
  Value::Dictionary request = common;
  // common may name a device, which sendMessage passes on; this request goes out without it.
  request.erase(Value(proto::kDevice));
  put(request, proto::kSince, Value(since));
  if (wait > 0) put(request, proto::kWait, Value(wait));
  if (kind) {
    put(request, proto::kService, Value(kind->service));
    put(request, proto::kType, Value(kind->type));
  }
  auto reply = session.perform(verb, proto::kWatchMessages, request, timeoutOf(common));
  if (!reply) return std::nullopt;
  // When the reply has no usable index, next falls back to since, so a caller that polls asks
  // again from the same place instead of from 0.
  if (next) {
    const Value* after = reply->get(proto::kSince);
    *next = after ? after->asUInt64().value_or(since) : since;
  }
  std::vector<WatchMessage> out;
  const Value* messages = reply->get(proto::kMessages);
  // An empty list means the request succeeded without messages; nullopt is kept for a request that
  // failed.
  if (!messages || !messages->asArray()) return out;
  for (const auto& m : *messages->asArray()) {
    WatchMessage message;
    message.index = m.get(proto::kIndex) ? m.get(proto::kIndex)->asUInt64().value_or(0) : 0;
    message.service = text(m, proto::kService);
    message.type = static_cast<uint16_t>(m.get(proto::kType) ? m.get(proto::kType)->asInt64().value_or(0) : 0);
    message.isResponse = flag(m, proto::kIsResponse);
    message.identifier = text(m, proto::kIdentifier);
    message.answering = text(m, proto::kAnswering);
    // Null for a pair of service and type the table lacks. The message is still listed, only
    // without a decoded record.
    message.kind = messageKind(message.service, message.type);
    const Value* data = m.get(proto::kData);
    if (message.kind && data && data->asData()) {
      const RecordCodec& codec = message.isResponse ? message.kind->response : message.kind->request;
      // The function is empty for a response to a kind that has none, and the record then stays
      // null.
      if (codec.decode) message.record = codec.decode(*data->asData());
    }
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace vesk_phone
