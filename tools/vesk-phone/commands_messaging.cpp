// The messaging side of the phone: what the watch asked of the messaging service and sent.

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "tools/vesk-phone/commands.h"
#include "tools/vesk-phone/output.h"

namespace proto = VKSimulatedPeerProtocol;
using platform::Value;

namespace vesk_phone {
namespace {

std::string messagingWords(const Value& reply) {
  std::string out;
  const Value* calls = reply.get(proto::kCalls);
  if (calls && calls->asArray()) {
    out += calls->asArray()->empty() ? "no local-pairing calls\n" : "local-pairing calls:\n";
    for (const auto& call : *calls->asArray()) {
      out += "  " + text(call, proto::kOperation);
      if (auto device = text(call, proto::kDevice); !device.empty()) out += " " + device;
      if (auto classes = joined(call.get(proto::kTrafficClasses)); !classes.empty()) out += " [" + classes + "]";
      if (auto services = joined(call.get(proto::kSyncServices)); !services.empty()) out += " (" + services + ")";
      out += "\n";
    }
  }
  const std::string paired = joined(reply.get(proto::kLocallyPaired));
  out += "locally paired: " + (paired.empty() ? std::string("none") : paired) + "\n";
  const Value* received = reply.get(proto::kReceived);
  const size_t count = received && received->asArray() ? received->asArray()->size() : 0;
  out += "messages from the watch: " + std::to_string(count);
  if (count) {
    for (const auto& m : *received->asArray())
      out += "\n  " + text(m, proto::kService) + " type " + integerText(m, proto::kType) +
             (flag(m, proto::kIsResponse) ? " response" : " request") + ", " + integerText(m, proto::kSize) + " bytes";
  }
  return out;
}

const VerbRegistration registration({
    {"messaging-report",
     {.operation = proto::kMessagingReport,
      .words = messagingWords,
      .usage = "  messaging-report                            what the watch asked of the messaging service\n"}},
});

}  // namespace
}  // namespace vesk_phone
