// A request to the simulated peer's control socket: the first byte picks one of its
// operations (or an unknown one), the rest is the body in the frames' tagged JSON. Whatever
// the body, the bridge answers exactly once, with a dictionary, and a failure is one of its
// own errors; nothing waits past the request's timeout (virtual time runs past the longest).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/simulatedpeer/VKSimulatedPeerBridge.h"
#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "platform/bluetooth/sim/air.h"
#include "platform/log/log.h"
#include "platform/runtime/value_json.h"
#include "platform/testing/task_environment.h"

namespace {

namespace proto = VKSimulatedPeerProtocol;
using platform::Value;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_simulated_peer: %s\n", what);
    std::abort();
  }
}

const char* const kOperations[] = {
    proto::kAddPhone, proto::kScan,     proto::kConnect,     proto::kRead,
    proto::kWrite,    proto::kPairOOB,  proto::kPairPasskey, proto::kDropLink,
    proto::kUnpair,   proto::kSetRange, proto::kStatus,      proto::kMessagingReport,
    proto::kAddDevice, proto::kUpdateDevice, proto::kSetDefaultDevice, proto::kSetLink,
    proto::kSendMessage, proto::kWatchMessages, proto::kSetAnswer, proto::kWatchState,
    proto::kSetPairedSync, proto::kSetPasscodeAnswer, proto::kSetPairedUnlock, proto::kScriptingReport,
    "somethingElse",
};
constexpr size_t kOperationCount = sizeof(kOperations) / sizeof(kOperations[0]);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setStandardErrorLogging(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Value body;
  std::string reason;
  if (!platform::decodeValueJSON(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), body, reason))
    return 0;
  const std::string operation = kOperations[data[0] % kOperationCount];

  platform::testing::TaskEnvironment env;
  auto air = platform::bluetooth::sim::Air::create();
  auto bridge = VKSimulatedPeerBridge::create(air, 0);
  std::vector<Value> replies;
  auto perform = [&](const std::string& op, const Value& with) {
    bridge->queue()->async([&, op, with] {
      bridge->perform(op, with, [&](Value reply) { replies.push_back(std::move(reply)); }, nullptr);
    });
    env.runUntilIdle();
  };
  // A phone first, so operations on one get past choosing it.
  perform(proto::kAddPhone, Value(Value::Dictionary{}));
  replies.clear();
  perform(operation, body);
  env.advance(proto::kMaximumTimeout + 1);
  check(replies.size() == 1, "a request was not answered exactly once");
  check(replies[0].isDictionary(), "an answer that is no dictionary");
  if (const Value* error = replies[0].get(proto::kErrorKey)) {
    auto e = error->asError();
    check(e && e->domain() == proto::kErrorDomain, "a failure outside the bridge's error domain");
  }
  return 0;
}
