// The privileged helper's wire, both ways. The first byte picks one of the nine operations
// (or an unknown one); the rest is a value in the frames' tagged JSON.
//  - As a request body into the helper's dispatcher: an operation with well-typed
//    arguments reaches the helper once and is answered once, with a reply that frames;
//    anything else reaches nothing and is not answered.
//  - As the helper's reply to the daemon's proxy, over an in-process link on virtual
//    time: exactly one of the completion and the error handler runs, once.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/foundation/VKLaunchDaemonQLNDaemonDelegate.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/sim/local_service.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/runtime/value_json.h"
#include "platform/testing/task_environment.h"

namespace {

using platform::Value;
namespace wire = VKLaunchDaemonQLNDaemonWire;

// Aborting is what makes libFuzzer keep the input as a crash. The message goes straight to stderr,
// so it does not pass through the platform log that LLVMFuzzerInitialize silences.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_helper_requests: %s\n", what);
    std::abort();
  }
}

// The order is shared with the switch in proxy(): entry n must name the operation that case n
// calls, so change both together. The unknown operation has to stay last, at index 9, because the
// entry point tests for index < 9.
const char* const kOperations[] = {
    wire::kEnable,     wire::kDeletePairedStore, wire::kCleanup,      wire::kQuarantine,
    wire::kDeleteQuarantined, wire::kUnquarantine, wire::kGetBackupHash, wire::kCheckRecovery,
    wire::kClearRecovery, "qlnSomethingElse:",
};
constexpr size_t kOperationCount = sizeof(kOperations) / sizeof(kOperations[0]);

// Answers every operation at once and counts what reached it.
class CountingHelper : public VKLaunchDaemonQLNDaemonDelegate {
 public:
  // dispatch() makes a new helper for each request, so this starts at 0 and must end at 0 or 1.
  int calls = 0;

  // The overrides ignore their arguments: what is tested is that the dispatcher could decode them
  // and made the call, not what they hold.
  void qlnEnableVeskDaemonsWithBool_withCompletion(bool, ErrorCompletion completion) override {
    answer(completion);
  }
  void qlnDeletePairedStoreWithUUID_withCompletion(const platform::UUID&,
                                                   ErrorCompletion completion) override {
    answer(completion);
  }
  void qlnCleanupPairingStoreWithUUIDs_withCompletion(const std::vector<platform::UUID>&,
                                                      ErrorCompletion completion) override {
    answer(completion);
  }
  void qlnQuarantineDataWithStoreUUID_services_completion(const platform::UUID&, const Services&,
                                                          ErrorCompletion completion) override {
    answer(completion);
  }
  void qlnDeleteQuarantinedDataWithStoreUUID_completion(const platform::UUID&,
                                                        std::function<void()> completion) override {
    // This completion takes no error and so cannot go through answer(); it has to count the call
    // itself, as do the two below whose completions have other signatures.
    ++calls;
    completion();
  }
  void qlnUnquarantineDataWithStoreUUID_services_completion(const platform::UUID&, const Services&,
                                                            ErrorCompletion completion) override {
    answer(completion);
  }
  void qlnGetBackupHashWithCompletion(
      std::function<void(const std::optional<platform::Data>&)> completion) override {
    ++calls;
    completion(platform::Data{1, 2, 3});
  }
  void qlnCheckIfFlaggedForRecoveryWithCompletion(
      std::function<void(bool, const platform::ErrorRef&)> completion) override {
    ++calls;
    // The flag and the error are given together, so that one reply has to carry both.
    completion(true, failure());
  }
  void qlnClearRecoveryFlagWithCompletion(ErrorCompletion completion) override { answer(completion); }

 private:
  static platform::ErrorRef failure() { return platform::Error::withDescription("fuzz.helper", 1, "failed"); }
  void answer(const ErrorCompletion& completion) {
    // The count rises before its parity is tested, so the first call on a helper answers with a
    // failure (1 % 2 is 1) and a second would answer with null.
    ++calls;
    completion(calls % 2 ? failure() : nullptr);
  }
};

// The helper completes inside the call, so both counts are read as soon as dispatchRequest
// returns, while the locals the lambda refers to still exist.
void dispatch(const char* operation, const Value& body) {
  CountingHelper helper;
  int replies = 0;
  Value reply;
  const bool served = wire::dispatchRequest(helper, operation, body, [&](Value v) {
    ++replies;
    reply = std::move(v);
  });
  // The returned flag sets what both counts must be: true demands one call and one reply, false
  // demands none. A dispatcher that called the helper and then reported a refusal would stop here.
  check(helper.calls == (served ? 1 : 0), "a request reached the helper wrongly");
  check(replies == (served ? 1 : 0), "a request was not answered exactly once");
  if (!served) return;
  // This must come before the framing below, which dereferences asDictionary().
  check(reply.isDictionary(), "a reply that is not a dictionary");
  std::string reason;
  // encodeFrame puts the header in front of the payload while decodePayload expects the payload
  // alone, so the first kHeaderSize bytes are cut off before decoding.
  const std::string frame = platform::ipc::wire::encodeFrame(*reply.asDictionary());
  auto back = platform::ipc::wire::decodePayload(
      std::string_view(frame).substr(platform::ipc::wire::kHeaderSize), &reason);
  check(back && Value(*back) == reply, "a reply does not survive framing");
}

// Members are built in the order declared, so the environment exists before the queue and the
// service that are made after it.
struct Peer {
  platform::testing::TaskEnvironment environment;
  platform::DispatchQueueRef queue = platform::DispatchQueue::create("fuzz.helper.peer");
  // The handler reads this when a request arrives, not when the service is published, so proxy()
  // must set it before it runs the environment.
  Value reply;
  std::shared_ptr<platform::ipc::sim::LocalService> service;

  Peer() {
    // The handlers capture this, so a Peer must stay at one address for as long as the service can
    // call them. The request handler is set before start(), so no request can come in without one.
    service = platform::ipc::sim::LocalService::publish(
        "fuzz.helper", platform::ipc::PeerCredentials{1, 0, 0}, queue,
        [this](const platform::ipc::ServerConnectionRef& connection) {
          connection->setRequestHandler([this](const std::string&, const Value&,
                                               platform::ipc::ServerConnection::Reply answer) {
            answer(reply);
          });
          connection->start();
        });
  }
};

// One peer serves the whole run, since the service name is published once. It is never deleted, so
// the captured pointer stays valid and no destructor runs at exit.
Peer& peer() {
  static Peer* p = new Peer();
  return *p;
}

// The callbacks refer to local counters. Invalidating the connection and running the environment
// once more before returning lets late callbacks run while those counters still exist.
void proxy(size_t index, const Value& reply) {
  Peer& p = peer();
  p.reply = reply;
  platform::ipc::Connection::Options options;
  options.privileged = true;
  auto connection = platform::ipc::Connection::create("fuzz.helper", options);
  int completions = 0;
  int failures = 0;
  VKLaunchDaemonQLNDaemonProxy proxy(connection, [&](const platform::ErrorRef&) { ++failures; });
  connection->resume();
  auto done = [&](const platform::ErrorRef&) { ++completions; };
  const platform::UUID id = platform::UUID::random();
  switch (index) {
    case 0: proxy.qlnEnableVeskDaemonsWithBool_withCompletion(true, done); break;
    case 1: proxy.qlnDeletePairedStoreWithUUID_withCompletion(id, done); break;
    case 2: proxy.qlnCleanupPairingStoreWithUUIDs_withCompletion({id}, done); break;
    // The two operations that take services cover both forms of the argument: none here, a list of
    // one in case 5.
    case 3: proxy.qlnQuarantineDataWithStoreUUID_services_completion(id, std::nullopt, done); break;
    case 4: proxy.qlnDeleteQuarantinedDataWithStoreUUID_completion(id, [&] { ++completions; }); break;
    case 5:
      proxy.qlnUnquarantineDataWithStoreUUID_services_completion(id, std::vector<std::string>{"a"}, done);
      break;
    case 6: proxy.qlnGetBackupHashWithCompletion([&](const std::optional<platform::Data>&) { ++completions; }); break;
    case 7: proxy.qlnCheckIfFlaggedForRecoveryWithCompletion([&](bool, const platform::ErrorRef&) { ++completions; }); break;
    default: proxy.qlnClearRecoveryFlagWithCompletion(done); break;
  }
  p.environment.runUntilIdle();
  // A reply the proxy accepts gives 1 + 0 and one it refuses gives 0 + 1. The sum catches a call
  // that is dropped as well as one that runs both handlers.
  check(completions + failures == 1, "a call was not answered exactly once");
  // Invalidation is a second chance to report an error. The counters are not reset, so a call
  // already answered must still leave the sum at 1.
  connection->invalidate();
  p.environment.runUntilIdle();
  check(completions + failures == 1, "a call was answered again after invalidation");
}

}  // namespace

// libFuzzer calls this once before the first input. Publishing the service here keeps that setup
// out of the first input's run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setStandardErrorLogging(false);
  (void)peer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The remainder keeps every byte value in range: 23 picks index 3, the quarantine operation, and
  // 9 or 19 picks the unknown one.
  const size_t index = data[0] % kOperationCount;
  Value body;
  std::string reason;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Text that does not decode gives no value to send in either direction, so the input ends here.
  if (!platform::decodeValueJSON(text, body, reason)) return 0;
  // The same value is used twice, first as the request body and then as the helper's reply.
  dispatch(kOperations[index], body);
  // The unknown operation has no proxy call; the last known one stands in.
  proxy(index < 9 ? index : 8, body);
  return 0;
}
