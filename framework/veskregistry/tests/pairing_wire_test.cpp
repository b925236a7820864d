// The pairing service end to end in-process: a typed client connection, the listener, the
// pairing proxy and a recording daemon stand-in on a serial pairing queue.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/veskregistry/VKClientAccess.h"
#include "framework/veskregistry/VKClientConnections.h"
#include "framework/veskregistry/VKClientWire.h"
#include "framework/veskregistry/VKPairingProxy.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/entitlements/entitlements.h"
#include "platform/ipc/sim/local_service.h"
#include "platform/ipc/wire.h"
#include "platform/system/sim/simulated_system.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::Data;
using platform::ErrorRef;
using platform::UUID;
using platform::Value;
namespace ipc = platform::ipc;
namespace w = VKClientWire;

// Used as the device ID by the requests, the raw bodies and the notices alike, and spelled out
// again through `string()` in expected lines. The dereference needs the literal to stay a
// well-formed UUID.
const UUID kWatch = *UUID::fromString("11111111-2222-3333-4444-555555555555");
// The fixtures register this path for the test's own process, so the service sees the in-process
// client under it. It comes back as `appPath()` in announcements and in the "client ..." log lines
// that the tests look for.
constexpr const char* kClientPath = "/usr/libexec/setup";

// The `text` overloads turn reply values into strings, so that replies of different types can be
// compared with one expected string per case. An error becomes domain and code, as in
// "com.orvix.veskregistry.pairingerror:3", and a null error becomes "ok".
std::string text(const ErrorRef& error) {
  return error ? error->domain() + ":" + std::to_string(error->code()) : "ok";
}
// Passing a string literal to `text` would pick this overload, because pointer to bool is a
// standard conversion and beats the class types. Wrap literals in `std::string` first.
std::string text(bool b) { return b ? "YES" : "NO"; }
std::string text(const std::optional<UUID>& id) { return id ? id->string() : "none"; }
std::string text(const std::optional<std::string>& s) { return s ? *s : "none"; }
// Gives the length and not the bytes: the three-byte reply {1, 2, 3} reads "data3". Expectations
// built on it do not notice changed content.
std::string text(const std::optional<Data>& d) { return d ? "data" + std::to_string(d->size()) : "none"; }
// Leaves a comma after the last element too, so {"a", "b"} reads "a,b," and an empty list reads as
// an empty string.
std::string text(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += s + ",";
  return out;
}
// `std::to_string` prints six decimals, which is why expected answers hold "0.250000" for 0.25.
std::string text(double d) { return std::to_string(d); }
std::string text(uint32_t n) { return std::to_string(n); }
std::string text(const Value& v) { return v.description(); }

// Every log of the daemon stand-in goes to one list, in the order it ran.
struct Journal {
  // Has no lock. Lines are added on the pairing queue, so a test may read or clear the list only
  // once that queue has gone idle or has run a block posted behind the requests.
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
};

// Records each request with its arguments and answers with a fixed reply; with
// `dropReplies` it answers nothing.
class RecordingDaemon : public VKQLNPairingDelegate {
 public:
  // Keeps a reference, so the journal has to outlive the daemon. Both fixtures declare `journal_`
  // ahead of `daemon_`, and members are destroyed in reverse order.
  explicit RecordingDaemon(Journal& journal) : journal_(journal) {}
  // The reply block is let go without being run, and the client then gets `kErrorReplyDropped`
  // from the transport. Requests that carry no reply block are not affected.
  bool dropReplies = false;
  // Kept unanswered (requests with an empty reply only).
  bool holdReplies = false;
  // Copies of the replies in order of arrival. Holding the copy keeps the request open instead of
  // letting it count as dropped, and a test can run the entry later to produce a late answer.
  std::vector<EmptyReply> held;

  void qlnBeginDiscoveryWithBlock(EmptyReply r) override { done("beginDiscovery", r); }
  void qlnEndDiscoveryWithBlock(EmptyReply r) override { done("endDiscovery", r); }
  // Journals the key's length and not its bytes, so the 32-byte key of the matching case shows up
  // as "companionOOB Phone 32 { keepESIM = 1; }".
  void qlnCompanionOOBDiscoverAndPairWithName_withOutOfBandPairingKey_withOptions_operationHasBegun(
      const std::string& name, const Data& key, const Options& options, ErrorReply r) override {
    fail("companionOOB " + name + " " + std::to_string(key.size()) + " " + Value(options).description(), r);
  }
  void qlnCompanionPasscodePairWithDeviceID_withOptions_operationHasBegun(const UUID& id, const Options& options,
                                                                          ErrorReply r) override {
    fail("companionPasscode " + id.string() + " " + Value(options).description(), r);
  }
  void qlnWobbetOOBAdvertiseAndPairWithName_operationHasBegun(const std::string& name, ErrorReply r) override {
    fail("oobAdvertise " + name, r);
  }
  void qlnWobbetPasscodeAdvertiseAndPairWithName_operationHasBegun(const std::string& name, ErrorReply r) override {
    fail("passcodeAdvertise " + name, r);
  }
  void qlnAbortPairingReason_withBlock(const std::string& reason, EmptyReply r) override { done("abort " + reason, r); }
  // There is no reply block here, so neither `dropReplies` nor `holdReplies` has any effect. The
  // client still gets an answer without values, which the recorder writes as "|".
  void qlnEnterCompatibilityState_withDeviceID(uint16_t state, const UUID& id) override {
    journal_.add("compatibility " + std::to_string(state) + " " + id.string());
  }
  void qlnNotifyActivationCompleted_withSuccess(const UUID& id, bool success) override {
    journal_.add("activation " + id.string() + " " + text(success));
  }
  void qlnNotifyPasscode_withDeviceID(int64_t passcode, const UUID& id) override {
    journal_.add("passcode " + std::to_string(passcode) + " " + id.string());
  }
  void qlnUnpairWithDeviceID_withOptions_operationHasBegun(const std::optional<UUID>& id, const Options& options,
                                                           ErrorReply r) override {
    fail("unpair " + text(id) + " " + Value(options).description(), r);
  }
  void qlnPairingShouldContinue() override { journal_.add("shouldContinue"); }
  void qlnSuspendPairingClientCrashMonitoring(EmptyReply r) override { done("suspendMonitoring", r); }
  void qlnResumePairingClientCrashMonitoring(EmptyReply r) override { done("resumeMonitoring", r); }
  void qlnRetriggerUnpairInfoDialogWithBlock(EmptyReply r) override { done("retrigger", r); }
  void qlnTriggerVersion4Workaround() override { journal_.add("version4"); }
  void qlnSubmitQuentaPairingReport(EmptyReply r) override { done("report", r); }
  void qlnPairingClientDidEnterPhase_withBlock(const std::string& phase, EmptyReply r) override {
    done("phase " + phase, r);
  }
  void qlnSwitchActiveDeviceWithDeviceID_isMagicSwitch_operationHasCompleted(const std::optional<UUID>& id, bool magic,
                                                                             ErrorReply r) override {
    fail("switch " + (id ? id->string() : std::string("none")) + " " + text(magic), r);
  }
  // Answers a null error together with an identifier, which the client's recorder turns into "ok
  // assertion-1 |". It calls the block itself because `done` and `fail` cannot pass these two
  // values, so `holdReplies` does not apply.
  void qlnSwitchActiveDeviceWithDeviceID_withAssertionHandler(
      const std::optional<UUID>& id, std::function<void(const ErrorRef&, const std::optional<std::string>&)> r) override {
    journal_.add("switchWithAssertion " + (id ? id->string() : std::string("none")));
    if (!dropReplies) r(nullptr, std::string("assertion-1"));
  }
  void qlnInvalidateSwitchAssertionWithIdentifier_block(const std::string& id, ErrorReply r) override {
    fail("invalidateAssertion " + id, r);
  }
  void qlnActiveDeviceAssertions(
      std::function<void(const std::optional<UUID>&, const std::vector<std::string>&)> r) override {
    journal_.add("assertions");
    if (!dropReplies) r(kWatch, {"a", "b"});
  }
  void qlnBeginMigrationWithDeviceID_completion(const UUID& id, ErrorReply r) override {
    fail("beginMigration " + id.string(), r);
  }
  void qlnBeginMigrationWithCompletion(ErrorReply r) override { fail("beginMigration", r); }
  void qlnPairWithSimulator_withCompletion(const std::string& id, ErrorReply r) override { fail("pairSim " + id, r); }
  void qlnUnpairWithSimulator_withCompletion(const std::string& id, ErrorReply r) override {
    fail("unpairSim " + id, r);
  }
  void qlnSwitchToSimulator_withCompletion(const std::string& id, ErrorReply r) override { fail("switchSim " + id, r); }
  void qlnGetMigrationPairingCharacteristicReadDataWithCompletion(
      std::function<void(const std::optional<Data>&)> r) override {
    journal_.add("readData");
    if (!dropReplies) r(Data{1, 2, 3});
  }
  void qlnPutMigrationChallengeCharacteristicWriteData_completion(const Data& data,
                                                                  std::function<void(bool)> r) override {
    journal_.add("writeData " + std::to_string(data.size()));
    if (!dropReplies) r(true);
  }
  void qlnSubmitServerRequestReportWithRequestType_duration_errorCode_block(const std::string& type, double duration,
                                                                            uint32_t code, EmptyReply r) override {
    done("serverReport " + type + " " + std::to_string(duration) + " " + std::to_string(code), r);
  }
  // 0.25 and 0.125 have exact binary forms, so they cross the wire and print as "0.250000
  // 0.125000" without any rounding to allow for. Two different values also show that the doubles
  // are not swapped.
  void qlnPingActiveWobbetWithPriority_withMessageSize_withBlock(
      int64_t priority, int64_t size, std::function<void(bool, double, double)> r) override {
    journal_.add("ping " + std::to_string(priority) + " " + std::to_string(size));
    if (!dropReplies) r(true, 0.25, 0.125);
  }
  void qlnStartWatchSetupPushWithBlock(EmptyReply r) override { done("startPush", r); }
  void qlnStopWatchSetupPushWithBlock(EmptyReply r) override { done("stopPush", r); }
  void qlnScanForMigratableWatchesWithBlock(EmptyReply r) override { done("scan", r); }
  void qlnSetMigrationConsented_forDeviceID_withBlock(bool consented, const UUID& id, EmptyReply r) override {
    done("consent " + text(consented) + " " + id.string(), r);
  }
  void qlnBeginMigrationWithDeviceID_passcode_withBlock(const UUID& id, const std::string& passcode,
                                                        EmptyReply r) override {
    done("migrationPasscode " + id.string() + " " + passcode, r);
  }
  void qlnGetLastMigrationRequestPhoneNameWithCompletion(std::function<void(const std::optional<std::string>&)> r) override {
    journal_.add("phoneName");
    if (!dropReplies) r(std::string("Phone"));
  }
  void qlnKeepPhoneUnlockedInternalTestSPI(EmptyReply r) override { done("keepUnlocked", r); }
  // The dictionary reply shows that a nested value gets through: the client's text for it is "YES
  // { k = v; } |".
  void qlnWaitForWatchPairingExtendedMetadataForAdvertisedName_completion(
      const std::string& name, std::function<void(bool, const Value&)> r) override {
    journal_.add("metadata " + name);
    if (!dropReplies) r(true, Value(Value::Dictionary{{Value("k"), Value("v")}}));
  }
  void qlnCheckIfFlaggedForRecoveryWithCompletion(std::function<void(bool, const ErrorRef&)> r) override {
    journal_.add("flagged");
    if (!dropReplies) r(true, nullptr);
  }
  void qlnClearRecoveryFlagWithCompletion(ErrorReply r) override { fail("clearFlag", r); }
  void qlnFakeDuplexoIsCompleteWithCompletion(ErrorReply r) override { fail("fakeSync", r); }
  void qlnGetLastSwitchIndex(std::function<void(uint32_t, const ErrorRef&)> r) override {
    journal_.add("lastSwitchIndex");
    if (!dropReplies) r(7, nullptr);
  }
  // Sends a count and an error together, which shows that one does not displace the other on the
  // way back: "2 com.orvix.veskregistry.pairingerror:5 |". Code 5 also sets it apart from the code
  // 3 that `fail` uses.
  void qlnGetMigrationCountForPairingID_completion(const UUID& id,
                                                   std::function<void(uint32_t, const ErrorRef&)> r) override {
    journal_.add("migrationCount " + id.string());
    if (!dropReplies) r(2, vkGetPairingError(5));
  }

 private:
  // Shared path of the requests with an empty reply. The journal line comes first, so a request is
  // on record even when it is held or dropped, and `holdReplies` wins when both flags are set.
  void done(std::string line, const EmptyReply& r) {
    journal_.add(std::move(line));
    if (holdReplies) held.push_back(r);
    else if (!dropReplies) r();
  }
  // Answers with a real error rather than null, so that the cases show an error's domain and code
  // surviving the trip. It looks at `dropReplies` but not at `holdReplies`: replies that carry an
  // error cannot be held.
  void fail(std::string line, const ErrorReply& r) {
    journal_.add(std::move(line));
    if (!dropReplies) r(vkGetPairingError(3));
  }
  // Shared with `RecordingServices`, which is what puts announcements and requests into one
  // sequence whose order can be compared.
  Journal& journal_;
};

// Records announcements in the same journal. An announcement posts a block of its own
// on the pairing queue, which shows whether the request came in the same block.
class RecordingServices : public VKPairingServicesDelegate {
 public:
  // The queue has to be the one that `pairingQueue()` hands out, because `note` checks that
  // announcements arrive on it.
  RecordingServices(Journal& journal, platform::DispatchQueueRef queue) : journal_(journal), queue_(std::move(queue)) {}
  void proxyWillBeginPairing(const VKPairingProxyRef& p) override { note("~beginPairing", p); }
  void proxyWillAbortPairing(const VKPairingProxyRef& p) override { note("~abortPairing", p); }
  void proxyWillBeginUnpairing(const VKPairingProxyRef& p) override { note("~beginUnpairing", p); }
  void proxyWillBeginAdvertising(const VKPairingProxyRef& p) override { note("~beginAdvertising", p); }
  void proxyWillEndAdvertising(const VKPairingProxyRef& p) override { note("~endAdvertising", p); }
  void proxyWillBeginDiscovering(const VKPairingProxyRef& p) override { note("~beginDiscovering", p); }
  void proxyWillEndDiscovering(const VKPairingProxyRef& p) override { note("~endDiscovering", p); }
  // Announced for three requests, not just for the one that takes an assertion: invalidating one
  // and listing them lead here as well, as the cases in `allRequests` show.
  void proxyWillTakeSwitchAssertion(const VKPairingProxyRef& p) override { note("~takeSwitchAssertion", p); }
  void proxyRequestsSuspensionOfCrashMonitoring(const VKPairingProxyRef& p) override { note("~suspendMonitoring", p); }
  void proxyRequestsResumptionOfCrashMonitoring(const VKPairingProxyRef& p) override { note("~resumeMonitoring", p); }
  void proxyWillBeginPushing(const VKPairingProxyRef& p) override { note("~beginPushing", p); }
  void proxyWillEndPushing(const VKPairingProxyRef& p) override { note("~endPushing", p); }
  void proxyWillNotifyPasscode(const VKPairingProxyRef& p) override { note("~notifyPasscode", p); }
  // The server is built without being given this queue directly and gets it through the services
  // object. Suspending it in a test therefore holds back announcements and requests together.
  platform::DispatchQueueRef pairingQueue() const override { return queue_; }

  // Gets one entry per announcement, not per client, so the same proxy can appear several times.
  // Tests also take a proxy from here to send notices to its client.
  std::vector<VKPairingProxyRef> proxies;
  // When set, each announcement queues one extra "intruder" line. A request posted as a separate
  // block after its announcement would then find that line in between.
  bool intrude = false;

 private:
  // The "~" that callers put in front of the name tells announcements from daemon requests in the
  // journal, as in "~beginPairing /usr/libexec/setup".
  void note(const char* what, const VKPairingProxyRef& proxy) {
    EXPECT_TRUE(queue_->isCurrent());
    journal_.add(std::string(what) + " " + proxy->appPath());
    proxies.push_back(proxy);
    // The block goes behind whatever is running on the serial queue, so it cannot run until the
    // current block ends. It captures `this`, so the queue has to be drained before the services
    // object goes away.
    if (intrude) queue_->async([this] { journal_.add("intruder"); });
  }
  Journal& journal_;
  platform::DispatchQueueRef queue_;
};

// One request through a typed client: what the client got, as text, and how often.
struct Outcome {
  // A list rather than a single string, so that a second answer to the same request shows up as an
  // extra entry instead of overwriting the first.
  std::vector<std::string> answers;
};
using Call = std::function<void(VKPairingClientConnection& client, Outcome& out)>;

// Name the reply's value types explicitly, without the trailing transport error: `recorder<>` for
// an empty reply, `recorder<bool, double, double>` for the ping. A `text` overload for a new type
// has to stand above this template, since lookup by argument does not find functions of this
// namespace for standard or built-in types.
template <typename... Values>
auto recorder(Outcome& out) {
  // Captures the outcome by reference, so the outcome has to stay in place until its request is
  // answered or the queues have been drained.
  return [&out](const Values&... values, const ErrorRef& transport) {
    std::string line;
    ((line += text(values) + " "), ...);
    // A transport error replaces the values, which mean nothing in that case. Otherwise the "|"
    // closes the line, so that an empty reply still leaves a visible entry: "|" for none, "7 ok |"
    // for a number and a null error.
    out.answers.push_back(transport ? "transport " + std::to_string(transport->code()) : line + "|");
  };
}


// One row of the table that `allRequests` builds. Three tests run over it: normal delivery,
// refusal for lack of a right, and loss of the reply.
struct Case {
  // The name as it goes over the wire. It also serves to look up the access row and has to match
  // `pairingOperationNames()` at the same index.
  const char* operation;
  Call call;
  std::vector<std::string> journal;  // announcements, then the request as the daemon saw it
  std::string answer;                // what the client got
};

// The description prints a true value as 1, hence the "{ keepESIM = 1; }" in the expected journal
// lines.
const Value::Dictionary kOptions{{Value("keepESIM"), Value(true)}};

// The order of the rows is part of the check, because the delivery test compares each row's index
// with the interface's list. A new request needs its row at the matching place and a higher count
// in that test.
std::vector<Case> allRequests() {
  const std::string id = kWatch.string();
  // Starts with a space, so that adding it to an announcement's name gives exactly what `note`
  // writes.
  const std::string by = std::string(" ") + kClientPath;
  using C = VKPairingClientConnection;
  using E = ErrorRef;
  // Where a row lists two announcements, their order counts as well: advertising is announced
  // before pairing, and on abort the end of advertising comes before the abort. Rows without a "~"
  // line expect that nothing is announced, since the whole journal is compared.
  return {
      {"qlnBeginDiscoveryWithBlock:", [](C& c, Outcome& o) { c.beginDiscovery(recorder<>(o)); },
       {"~beginDiscovering" + by, "beginDiscovery"}, "|"},
      {"qlnEndDiscoveryWithBlock:", [](C& c, Outcome& o) { c.endDiscovery(recorder<>(o)); },
       {"~endDiscovering" + by, "endDiscovery"}, "|"},
      {"qlnCompanionOOBDiscoverAndPairWithName:withOutOfBandPairingKey:withOptions:operationHasBegun:",
       [](C& c, Outcome& o) { c.companionOOBDiscoverAndPair("Phone", Data(32, 7), kOptions, recorder<E>(o)); },
       {"companionOOB Phone 32 { keepESIM = 1; }"}, "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnCompanionPasscodePairWithDeviceID:withOptions:operationHasBegun:",
       [](C& c, Outcome& o) { c.companionPasscodePair(kWatch, {}, recorder<E>(o)); },
       {"companionPasscode " + id + " {}"}, "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnWobbetOOBAdvertiseAndPairWithName:operationHasBegun:",
       [](C& c, Outcome& o) { c.oobAdvertiseAndPair("W", recorder<E>(o)); },
       {"~beginAdvertising" + by, "~beginPairing" + by, "oobAdvertise W"}, "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnWobbetPasscodeAdvertiseAndPairWithName:operationHasBegun:",
       [](C& c, Outcome& o) { c.passcodeAdvertiseAndPair("W", recorder<E>(o)); },
       {"~beginAdvertising" + by, "~beginPairing" + by, "passcodeAdvertise W"},
       "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnAbortPairingReason:withBlock:", [](C& c, Outcome& o) { c.abortPairing("user", recorder<>(o)); },
       {"~endAdvertising" + by, "~abortPairing" + by, "abort user"}, "|"},
      {"qlnEnterCompatibilityState:withDeviceID:",
       [](C& c, Outcome& o) { c.enterCompatibilityState(4, kWatch, recorder<>(o)); }, {"compatibility 4 " + id}, "|"},
      {"qlnNotifyActivationCompleted:withSuccess:",
       [](C& c, Outcome& o) { c.notifyActivationCompleted(kWatch, true, recorder<>(o)); }, {"activation " + id + " YES"},
       "|"},
      {"qlnNotifyPasscode:withDeviceID:", [](C& c, Outcome& o) { c.notifyPasscode(123456, kWatch, recorder<>(o)); },
       {"~notifyPasscode" + by, "passcode 123456 " + id}, "|"},
      {"qlnUnpairWithDeviceID:withOptions:operationHasBegun:",
       [](C& c, Outcome& o) { c.unpair(std::nullopt, kOptions, recorder<E>(o)); },
       {"~beginUnpairing" + by, "unpair none { keepESIM = 1; }"}, "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnPairingShouldContinue", [](C& c, Outcome& o) { c.pairingShouldContinue(recorder<>(o)); }, {"shouldContinue"},
       "|"},
      {"qlnSuspendPairingClientCrashMonitoring:",
       [](C& c, Outcome& o) { c.suspendPairingClientCrashMonitoring(recorder<>(o)); },
       {"~suspendMonitoring" + by, "suspendMonitoring"}, "|"},
      {"qlnResumePairingClientCrashMonitoring:",
       [](C& c, Outcome& o) { c.resumePairingClientCrashMonitoring(recorder<>(o)); },
       {"~resumeMonitoring" + by, "resumeMonitoring"}, "|"},
      {"qlnRetriggerUnpairInfoDialogWithBlock:", [](C& c, Outcome& o) { c.retriggerUnpairInfoDialog(recorder<>(o)); },
       {"retrigger"}, "|"},
      {"qlnTriggerVersion4Workaround", [](C& c, Outcome& o) { c.triggerVersion4Workaround(recorder<>(o)); },
       {"version4"}, "|"},
      {"qlnSubmitQuentaPairingReport:", [](C& c, Outcome& o) { c.submitQuentaPairingReport(recorder<>(o)); },
       {"report"}, "|"},
      {"qlnPairingClientDidEnterPhase:withBlock:",
       [](C& c, Outcome& o) { c.pairingClientDidEnterPhase("terms", recorder<>(o)); }, {"phase terms"}, "|"},
      {"qlnSwitchActiveDeviceWithDeviceID:isMagicSwitch:operationHasCompleted:",
       [](C& c, Outcome& o) { c.switchActiveDevice(kWatch, true, recorder<E>(o)); }, {"switch " + id + " YES"},
       "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnSwitchActiveDeviceWithDeviceID:withAssertionHandler:",
       [](C& c, Outcome& o) { c.switchActiveDeviceWithAssertion(kWatch, recorder<E, std::optional<std::string>>(o)); },
       {"~takeSwitchAssertion" + by, "switchWithAssertion " + id}, "ok assertion-1 |"},
      {"qlnInvalidateSwitchAssertionWithIdentifier:block:",
       [](C& c, Outcome& o) { c.invalidateSwitchAssertion("assertion-1", recorder<E>(o)); },
       {"~takeSwitchAssertion" + by, "invalidateAssertion assertion-1"}, "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnActiveDeviceAssertions:",
       [](C& c, Outcome& o) { c.activeDeviceAssertions(recorder<std::optional<UUID>, std::vector<std::string>>(o)); },
       {"~takeSwitchAssertion" + by, "assertions"}, id + " a,b, |"},
      {"qlnBeginMigrationWithDeviceID:completion:",
       [](C& c, Outcome& o) { c.beginMigrationWithDeviceID(kWatch, recorder<E>(o)); }, {"beginMigration " + id},
       "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnBeginMigrationWithCompletion:", [](C& c, Outcome& o) { c.beginMigration(recorder<E>(o)); },
       {"beginMigration"}, "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnPairWithSimulator:withCompletion:", [](C& c, Outcome& o) { c.pairWithSimulator("sim", recorder<E>(o)); },
       {"pairSim sim"}, "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnUnpairWithSimulator:withCompletion:", [](C& c, Outcome& o) { c.unpairWithSimulator("sim", recorder<E>(o)); },
       {"unpairSim sim"}, "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnSwitchToSimulator:withCompletion:", [](C& c, Outcome& o) { c.switchToSimulator("sim", recorder<E>(o)); },
       {"switchSim sim"}, "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnGetMigrationPairingCharacteristicReadDataWithCompletion:",
       [](C& c, Outcome& o) { c.getMigrationPairingCharacteristicReadData(recorder<std::optional<Data>>(o)); },
       {"readData"}, "data3 |"},
      {"qlnPutMigrationChallengeCharacteristicWriteData:completion:",
       [](C& c, Outcome& o) { c.putMigrationChallengeCharacteristicWriteData(Data(5, 1), recorder<bool>(o)); },
       {"writeData 5"}, "YES |"},
      {"qlnSubmitServerRequestReportWithRequestType:duration:errorCode:block:",
       [](C& c, Outcome& o) { c.submitServerRequestReport("activation", 1.5, 404, recorder<>(o)); },
       {"serverReport activation 1.500000 404"}, "|"},
      {"qlnPingActiveWobbetWithPriority:withMessageSize:withBlock:",
       [](C& c, Outcome& o) { c.pingActiveWobbet(300, 1024, recorder<bool, double, double>(o)); }, {"ping 300 1024"},
       "YES 0.250000 0.125000 |"},
      {"qlnStartWatchSetupPushWithBlock:", [](C& c, Outcome& o) { c.startWatchSetupPush(recorder<>(o)); },
       {"~beginPushing" + by, "startPush"}, "|"},
      {"qlnStopWatchSetupPushWithBlock:", [](C& c, Outcome& o) { c.stopWatchSetupPush(recorder<>(o)); },
       {"~endPushing" + by, "stopPush"}, "|"},
      {"qlnScanForMigratableWatchesWithBlock:", [](C& c, Outcome& o) { c.scanForMigratableWatches(recorder<>(o)); },
       {"scan"}, "|"},
      {"qlnSetMigrationConsented:forDeviceID:withBlock:",
       [](C& c, Outcome& o) { c.setMigrationConsented(true, kWatch, recorder<>(o)); }, {"consent YES " + id}, "|"},
      {"qlnBeginMigrationWithDeviceID:passcode:withBlock:",
       [](C& c, Outcome& o) { c.beginMigrationWithPasscode(kWatch, "4321", recorder<>(o)); },
       {"migrationPasscode " + id + " 4321"}, "|"},
      {"qlnGetLastMigrationRequestPhoneNameWithCompletion:",
       [](C& c, Outcome& o) { c.getLastMigrationRequestPhoneName(recorder<std::optional<std::string>>(o)); },
       {"phoneName"}, "Phone |"},
      {"qlnKeepPhoneUnlockedInternalTestSPI:", [](C& c, Outcome& o) { c.keepPhoneUnlockedInternalTest(recorder<>(o)); },
       {"keepUnlocked"}, "|"},
      {"qlnWaitForWatchPairingExtendedMetadataForAdvertisedName:completion:",
       [](C& c, Outcome& o) { c.waitForWatchPairingExtendedMetadata("W", recorder<bool, Value>(o)); }, {"metadata W"},
       "YES { k = v; } |"},
      {"qlnCheckIfFlaggedForRecoveryWithCompletion:",
       [](C& c, Outcome& o) { c.checkIfFlaggedForRecovery(recorder<bool, E>(o)); }, {"flagged"}, "YES ok |"},
      {"qlnClearRecoveryFlagWithCompletion:", [](C& c, Outcome& o) { c.clearRecoveryFlag(recorder<E>(o)); },
       {"clearFlag"}, "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnFakeDuplexoIsCompleteWithCompletion:", [](C& c, Outcome& o) { c.fakeDuplexoIsComplete(recorder<E>(o)); },
       {"fakeSync"}, "com.orvix.veskregistry.pairingerror:3 |"},
      {"qlnGetLastSwitchIndex:", [](C& c, Outcome& o) { c.getLastSwitchIndex(recorder<uint32_t, E>(o)); },
       {"lastSwitchIndex"}, "7 ok |"},
      {"qlnGetMigrationCountForPairingID:completion:",
       [](C& c, Outcome& o) { c.getMigrationCount(kWatch, recorder<uint32_t, E>(o)); }, {"migrationCount " + id},
       "2 com.orvix.veskregistry.pairingerror:5 |"},
  };
}

class PairingWireTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the services need the queue, the server needs the
  // services, and the published service hands new connections to the server.
  void SetUp() override {
    pairingQueue_ = platform::DispatchQueue::create("test.pairingqln");
    services_ = std::make_shared<RecordingServices>(journal_, pairingQueue_);
    // The listener gets a queue of its own, apart from the pairing queue. Clients can therefore
    // connect and send while the pairing queue is suspended.
    server_ = VKPairingProxyMakeServer(daemon_, services_, platform::DispatchQueue::create("test.pairing.listener"),
                                       platform::entitlements::EntitlementService::shared());
    // Connections are handed over on the server's own queue, the one that owns the table of
    // clients. The handler captures `this`, so `local_` has to be reset before the fixture goes
    // away.
    local_ = ipc::sim::LocalService::publish(kVKPairingServiceName, ipc::PeerCredentials{1, 0, 0}, server_->queue(),
                                             [this](const ipc::ServerConnectionRef& c) { server_->handleNewConnection(c); });
    // Starting point for the tests: an internal install with all three entitlements held, so that
    // no gate refuses. A test about refusals takes rights away from here.
    system_.setInternalInstall(true);
    entitleAll();
  }
  // Withdraws the service first, so that no new connection comes in, and then drains the queues
  // while the objects that pending blocks refer to still exist.
  void TearDown() override {
    local_.reset();
    env_.runUntilIdle();
  }
  // Client and server are the same process, so the rights are set for the test's own pid. The
  // argument is the full set to hold: tests call this again to take rights away, not just to add
  // some.
  void entitle(Value::Dictionary held) { entitlements_.setProcess(::getpid(), kClientPath, std::move(held)); }
  void entitleAll() {
    entitle({{Value(kVKEntitlementRegistry), Value(true)},
             {Value(kVKEntitlementPairUnpairObliterate), Value(true)},
             {Value(kVKEntitlementInternal), Value(true)}});
  }
  // Read on the server's queue, which owns its table of clients.
  size_t connectionCount() {
    // The block writes to this local by reference. That works because the queues are run until
    // idle before the function returns.
    size_t count = 0;
    server_->queue()->async([&] { count = server_->connectionCount(); });
    env_.runUntilIdle();
    return count;
  }
  // A timeout of 0 means that requests have no time limit, so a missing answer shows as an empty
  // outcome and not as a timeout error. Each call makes a separate client.
  std::shared_ptr<VKPairingClientConnection> connect() {
    return VKPairingClientConnection::create({.requestTimeout = 0});
  }

  // Declared first and so destroyed last, after the queues, server and clients' service that rely
  // on it.
  platform::testing::TaskEnvironment env_;
  platform::entitlements::sim::SimulatedEntitlements entitlements_;
  platform::system::sim::SimulatedSystem system_;
  Journal journal_;
  std::shared_ptr<RecordingDaemon> daemon_ = std::make_shared<RecordingDaemon>(journal_);
  platform::DispatchQueueRef pairingQueue_;
  std::shared_ptr<RecordingServices> services_;
  std::shared_ptr<VKQLNServer> server_;
  std::shared_ptr<ipc::sim::LocalService> local_;
};

// The journal shows what arrived at the daemon and the outcome shows what came back. Both are
// compared as a whole, so an extra announcement, a repeated request or a second answer fails as
// surely as a missing one.
TEST_F(PairingWireTest, EveryRequestReachesTheDaemonWithItsArgumentsAndItsReplyComesBackTyped) {
  auto client = connect();
  const auto cases = allRequests();
  // Guards against a request being added or lost without its row, and stops the test before the
  // index comparison below would run on a table of the wrong length.
  ASSERT_EQ(cases.size(), 44u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.operation);
    // `at` throws when the interface's list is shorter than the table, so a missing name cannot go
    // unnoticed.
    EXPECT_STREQ(c.operation, w::pairingOperationNames().at(i)) << "cases follow the interface's order";
    journal_.lines.clear();
    Outcome outcome;
    c.call(*client, outcome);
    env_.runUntilIdle();
    EXPECT_EQ(journal_.lines, c.journal);
    EXPECT_EQ(outcome.answers, std::vector<std::string>{c.answer});
  }
  // The requests shared one client, so a count of 1 means that its connection was neither closed
  // nor doubled along the way.
  EXPECT_EQ(connectionCount(), 1u);
}

// Uses two requests with two announcements apiece, sent back to back, while the services post an
// extra block at each announcement. If announcement and request were separate blocks, the extra
// one would land between them.
TEST_F(PairingWireTest, AnAnnouncementAndItsRequestRunAsOneBlock) {
  services_->intrude = true;
  auto client = connect();
  Outcome outcome;
  client->oobAdvertiseAndPair("W", recorder<ErrorRef>(outcome));
  client->abortPairing("user", recorder<>(outcome));
  env_.runUntilIdle();
  const std::string by = std::string(" ") + kClientPath;
  // Each announcement posted a block of its own: those may run anywhere after the request,
  // never between an announcement and the request it precedes.
  std::vector<std::string> withoutIntruders;
  for (const auto& line : journal_.lines) {
    if (line != "intruder") withoutIntruders.push_back(line);
  }
  const std::vector<std::string> expected{"~beginAdvertising" + by, "~beginPairing" + by, "oobAdvertise W",
                                          "~endAdvertising" + by,   "~abortPairing" + by, "abort user"};
  EXPECT_EQ(withoutIntruders, expected);
  // Six expected lines and four intruders, one for each announcement, make ten. This shows that
  // the extra blocks really ran and that the test was not passing for want of them.
  EXPECT_EQ(journal_.lines.size(), expected.size() + 4);
  // 0 and 3 are where the two groups of three start in `expected`. From each group's first
  // announcement, the next two journal lines have to be the rest of the group, with no intruder
  // among them.
  for (size_t first : {size_t{0}, size_t{3}}) {
    auto at = std::find(journal_.lines.begin(), journal_.lines.end(), expected[first]);
    ASSERT_LE(at + 3, journal_.lines.end());
    EXPECT_EQ(std::vector<std::string>(at, at + 3),
              std::vector<std::string>(expected.begin() + first, expected.begin() + first + 3));
  }
  // Entries 0 to 1 come from the advertising request and 2 to 3 from the abort. Comparing the
  // first with the last therefore compares proxies across two requests of one client.
  ASSERT_EQ(services_->proxies.size(), 4u);
  EXPECT_EQ(services_->proxies[0], services_->proxies[3]) << "one proxy per client";
}

TEST_F(PairingWireTest, RequestsSentBeforeTheDaemonListensWaitAndRunInArrivalOrder) {
  // A suspended queue plays the part of a daemon that is not ready yet: the client can connect and
  // send, but nothing posted to the queue runs.
  pairingQueue_->suspend();
  auto client = connect();
  Outcome outcome;
  client->pairingClientDidEnterPhase("one", recorder<>(outcome));
  client->pairingClientDidEnterPhase("two", recorder<>(outcome));
  client->beginDiscovery(recorder<>(outcome));
  env_.runUntilIdle();
  // Checked after the other queues have gone idle, so the requests have gone as far as they can.
  // They are waiting, neither refused nor answered early.
  EXPECT_TRUE(journal_.lines.empty());
  EXPECT_TRUE(outcome.answers.empty());
  pairingQueue_->resume();
  env_.runUntilIdle();
  // The announcement for the third request comes after the second phase line. It waits in line
  // with its own request and does not overtake earlier ones.
  EXPECT_EQ(journal_.lines, (std::vector<std::string>{"phase one", "phase two",
                                                      std::string("~beginDiscovering ") + kClientPath,
                                                      "beginDiscovery"}));
  EXPECT_EQ(outcome.answers.size(), 3u);
}

// Sends each request with rights that fall just short, then with exactly the one right it needs.
// The first part shows that the gate closes, the second that it asks for no more than that right.
TEST_F(PairingWireTest, EveryGatedRequestIsRefusedWithoutItsRightAndChangesNothing) {
  platform::testing::LogCapture log;
  auto client = connect();
  for (const auto& c : allRequests()) {
    SCOPED_TRACE(c.operation);
    const VKClientAccessRow* row = VKClientAccessRowFor(VKClientService::Pairing, c.operation);
    ASSERT_NE(row, nullptr);
    // Requires a gate on each pairing request, so that a new one without any fails here instead of
    // being skipped.
    ASSERT_NE(row->gate, VKClientAccessGate::None);
    // Every right but the row's own; an internal row also fails on a customer install
    // with the internal entitlement held.
    struct Refusal {
      const char* why;
      Value::Dictionary held;
      bool internalInstall;
    };
    std::vector<Refusal> refusals;
    // Rows gated by an entitlement get one refusal run. The rest depend on the internal
    // entitlement together with the kind of install, so they get two, each with one of those
    // conditions unmet.
    if (row->gate == VKClientAccessGate::Entitlement) {
      Value::Dictionary held{{Value(kVKEntitlementInternal), Value(true)}};
      // Picks the one of the two entitlements that the row does not ask for. A row that needs the
      // registry entitlement is tried with the pair/unpair one, and the other way round.
      const char* other = std::string(row->entitlement) == kVKEntitlementRegistry ? kVKEntitlementPairUnpairObliterate
                                                                                   : kVKEntitlementRegistry;
      held[Value(other)] = Value(true);
      refusals.push_back({"without the row's entitlement", held, true});
    } else {
      refusals.push_back({"customer install", {{Value(kVKEntitlementInternal), Value(true)}}, false});
      refusals.push_back({"internal install, no entitlement",
                          {{Value(kVKEntitlementRegistry), Value(true)},
                           {Value(kVKEntitlementPairUnpairObliterate), Value(true)}},
                          true});
    }
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(refusal.why);
      entitle(refusal.held);
      // Changes the install kind and the rights while the client stays connected, so the service
      // has to judge them per request and not just once when the connection is made.
      system_.setInternalInstall(refusal.internalInstall);
      journal_.lines.clear();
      Outcome outcome;
      c.call(*client, outcome);
      env_.runUntilIdle();
      EXPECT_TRUE(journal_.lines.empty()) << "neither announced nor forwarded";
      ASSERT_EQ(outcome.answers.size(), 1u);
      EXPECT_EQ(outcome.answers[0].find("transport"), std::string::npos) << "answered, connection kept";
      // Rows with another kind of refusal are held only to the checks above: one answer, and no
      // transport error in it.
      if (row->refusal == VKClientAccessRefusal::ReplyProxyError) {
        EXPECT_NE(outcome.answers[0].find("com.orvix.veskregistry.registry:0"), std::string::npos) << outcome.answers[0];
      }
      EXPECT_TRUE(log.contains(std::string("client ") + kClientPath + " may not ask for " + c.operation));
    }
    // Internal rows carry no entitlement name, so the null pointer stands for the internal one.
    // Together with the internal install set next, this is the smallest set that should let the
    // request through.
    entitle({{Value(row->entitlement ? row->entitlement : kVKEntitlementInternal), Value(true)}});
    system_.setInternalInstall(true);
    journal_.lines.clear();
    Outcome allowed;
    c.call(*client, allowed);
    env_.runUntilIdle();
    EXPECT_EQ(journal_.lines, c.journal);
  }
  // One connection after all those refusals shows that a refused request does not cost the client
  // its connection, unlike an unreadable body.
  EXPECT_EQ(connectionCount(), 1u);
  // The two numbers are the passcodes in the table, from the passcode notice and from the
  // migration with a passcode. Both went through refused and allowed runs, so neither path may
  // write them out.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("123456"), std::string::npos) << "no passcode in " << line;
    EXPECT_EQ(line.find("4321"), std::string::npos) << "no passcode in " << line;
  }
}

// Each body is wrong in one respect and is sent on a fresh connection next to a second client that
// behaves. The bad connection has to end, the second client has to carry on, and the daemon has to
// see nothing of the bad request.
TEST_F(PairingWireTest, ABodyThatDoesNotReadClosesThatClientOnlyAndReachesNothing) {
  platform::testing::LogCapture log;
  // One character over the cap, which tests the limit itself. The text is also easy to find,
  // should it turn up in the log.
  const std::string longName(w::kNameCap + 1, 'n');
  const Value id(kWatch);
  using D = Value::Dictionary;
  struct Bad {
    const char* why;
    const char* operation;
    Value body;
  };
  // The bodies break a type, a length cap or a range, such as 70000 for a state that has to fit 16
  // bits and so ends at 65535. The last entry is refused for its operation name, although its
  // empty dictionary would do as a body elsewhere.
  const std::vector<Bad> bad = {
      {"not a dictionary", "qlnBeginDiscoveryWithBlock:", Value("x")},
      {"missing name", "qlnWobbetOOBAdvertiseAndPairWithName:operationHasBegun:", Value(D{})},
      {"name is a number", "qlnWobbetOOBAdvertiseAndPairWithName:operationHasBegun:",
       Value(D{{Value("advertisedName"), Value(int32_t{1})}})},
      {"name over its cap", "qlnWobbetOOBAdvertiseAndPairWithName:operationHasBegun:",
       Value(D{{Value("advertisedName"), Value(longName)}})},
      {"reason over its cap", "qlnAbortPairingReason:withBlock:",
       Value(D{{Value("reason"), Value(std::string(w::kTextCap + 1, 'r'))}})},
      {"key over its cap", "qlnCompanionOOBDiscoverAndPairWithName:withOutOfBandPairingKey:withOptions:operationHasBegun:",
       Value(D{{Value("name"), Value("P")}, {Value("key"), Value(Data(w::kKeyCap + 1, 0))}, {Value("options"), Value(D{})}})},
      {"option key not a string",
       "qlnCompanionPasscodePairWithDeviceID:withOptions:operationHasBegun:",
       Value(D{{Value("pairingID"), id}, {Value("options"), Value(D{{Value(int32_t{1}), Value(true)}})}})},
      {"state beyond 16 bits", "qlnEnterCompatibilityState:withDeviceID:",
       Value(D{{Value("state"), Value(int32_t{70000})}, {Value("pairingID"), id}})},
      {"negative error code", "qlnSubmitServerRequestReportWithRequestType:duration:errorCode:block:",
       Value(D{{Value("requestType"), Value("t")}, {Value("duration"), Value(1.0)}, {Value("errorCode"), Value(int32_t{-1})}})},
      {"duration not finite", "qlnSubmitServerRequestReportWithRequestType:duration:errorCode:block:",
       Value(D{{Value("requestType"), Value("t")},
               {Value("duration"), Value(std::numeric_limits<double>::infinity())},
               {Value("errorCode"), Value(uint32_t{0})}})},
      {"flag is a number", "qlnNotifyActivationCompleted:withSuccess:",
       Value(D{{Value("pairingID"), id}, {Value("success"), Value(int32_t{1})}})},
      {"pairing ID as text", "qlnGetMigrationCountForPairingID:completion:",
       Value(D{{Value("pairingID"), Value(kWatch.string())}})},
      {"pairing ID of unpair not a UUID", "qlnUnpairWithDeviceID:withOptions:operationHasBegun:",
       Value(D{{Value("pairingID"), Value("all")}, {Value("options"), Value(D{})}})},
      {"data over its cap", "qlnPutMigrationChallengeCharacteristicWriteData:completion:",
       Value(D{{Value("data"), Value(Data(w::kDataCap + 1, 0))}})},
      {"the pid-taking switch", "qlnSwitchActiveDeviceWithDeviceID:requestorPID:withAssertionHandler:",
       Value(D{{Value("pairingID"), id}, {Value("pid"), Value(int32_t{1})}})},
      {"unknown operation", "qlnFormatDisk:", Value(D{})},
  };
  // Connected once, before the loop, and kept through all the bad bodies, so that damage from any
  // earlier round would show in a later one.
  auto bystander = connect();
  for (const auto& b : bad) {
    SCOPED_TRACE(b.why);
    // Asks the decoder directly first. This separates a body that decodes after all from a server
    // that fails to act on one that does not.
    EXPECT_FALSE(w::requestBodyDecodes(b.operation, b.body));
    // Goes through the untyped connection, because the typed client takes C++ arguments and gives
    // no way to send a wrong type or an unknown operation.
    auto client = VKQLNClientConnection::create(kVKPairingServiceName, {.requestTimeout = 0});
    std::vector<std::string> outcomes;
    client->sendRequest(b.operation, b.body, [&](const Value&, const ErrorRef& e) { outcomes.push_back(text(e)); });
    env_.runUntilIdle();
    // Exactly one entry: the request ends with the connection's interruption and not with a reply
    // that names the fault.
    EXPECT_EQ(outcomes, std::vector<std::string>{"platform.ipc:" + std::to_string(ipc::kErrorConnectionInterrupted)});
    Outcome alive;
    bystander->pairingClientDidEnterPhase("alive", recorder<>(alive));
    env_.runUntilIdle();
    EXPECT_EQ(alive.answers, std::vector<std::string>{"|"});
    // Gives up this client before the next round, so that it neither reconnects nor adds to the
    // connection count at the end.
    client->invalidate();
    env_.runUntilIdle();
  }
  // One line per round, all from the well-behaved client. Any bad request that reached the daemon
  // or was announced would add a line of its own.
  EXPECT_EQ(journal_.lines, std::vector<std::string>(bad.size(), "phase alive"));
  EXPECT_TRUE(log.contains(std::string("client ") + kClientPath +
                           " sent an unreadable body for qlnWobbetOOBAdvertiseAndPairWithName:operationHasBegun:"));
  // The log may name the operation but must not repeat what the client sent in the body.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(longName), std::string::npos);
  EXPECT_EQ(connectionCount(), 1u);
}

TEST_F(PairingWireTest, NoticesReachTheirClientOnlyAndNoSecretReachesTheLog) {
  platform::testing::LogCapture log;
  auto pairing = connect();
  auto other = connect();
  std::vector<std::string> heard, heardByOther;
  pairing->setOOBKeyChangedHandler([&](const std::optional<Data>& key) { heard.push_back("key " + text(key)); });
  pairing->setDeviceNeedsPasscodeHandler(
      [&](const UUID& id, uint32_t passcode) { heard.push_back(id.string() + " " + std::to_string(passcode)); });
  // The second client listens for the same notice, so a notice sent to all clients would be caught
  // here.
  other->setOOBKeyChangedHandler([&](const std::optional<Data>&) { heardByOther.push_back("key"); });
  Outcome outcome;
  // Sent for its announcement: that is how the test gets hold of the first client's proxy. The
  // second client sends no request, so the last recorded proxy cannot be its own.
  pairing->oobAdvertiseAndPair("W", recorder<ErrorRef>(outcome));
  env_.runUntilIdle();
  ASSERT_FALSE(services_->proxies.empty());
  auto proxy = services_->proxies.back();
  // Notices are sent from the server's queue. The block refers to locals of the test, which is why
  // the queues are drained before those are used or leave scope.
  server_->queue()->async([&] {
    EXPECT_TRUE(proxy->sendOOBKeyChanged(Data(32, 0xAB)));
    // An absent key is a notice in its own right and has to arrive as "key none", not be swallowed
    // as nothing to send.
    EXPECT_TRUE(proxy->sendOOBKeyChanged(std::nullopt));
    EXPECT_TRUE(proxy->sendDeviceNeedsPasscode(kWatch, 987654));
  });
  env_.runUntilIdle();
  EXPECT_EQ(heard, (std::vector<std::string>{"key data32", "key none", kWatch.string() + " 987654"}));
  EXPECT_TRUE(heardByOther.empty());
  EXPECT_FALSE(log.contains("987654"));

  pairing->invalidate();
  env_.runUntilIdle();
  // The test still holds the proxy after its client has gone. Sending then has to report false
  // rather than appear to succeed.
  server_->queue()->async([&] { EXPECT_FALSE(proxy->sendDeviceNeedsPasscode(kWatch, 1)); });
  env_.runUntilIdle();
}

TEST_F(PairingWireTest, ATransportFailureEndsEveryRequestOnceWithTheTransportError) {
  auto client = connect();
  // The daemon never answers: the transport does, once per request.
  daemon_->dropReplies = true;
  // Sized in full before the first call, because each recorder keeps a reference to its element.
  // Growing the vector later would move the elements away from under them.
  std::vector<Outcome> outcomes(allRequests().size());
  const auto cases = allRequests();
  // Sends the whole table before running the queues, so the requests are outstanding together and
  // each lost reply has to find its own request.
  for (size_t i = 0; i < cases.size(); ++i) cases[i].call(*client, outcomes[i]);
  env_.runUntilIdle();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].operation);
    // These five reach the daemon without a reply block, so there is nothing to drop and their
    // answer is the plain "|".
    const std::set<std::string> withoutReply{
        "qlnEnterCompatibilityState:withDeviceID:", "qlnNotifyActivationCompleted:withSuccess:",
        "qlnNotifyPasscode:withDeviceID:", "qlnPairingShouldContinue", "qlnTriggerVersion4Workaround"};
    const bool hasOwnReply = !withoutReply.count(cases[i].operation);
    EXPECT_EQ(outcomes[i].answers,
              std::vector<std::string>{hasOwnReply ? "transport " + std::to_string(ipc::kErrorReplyDropped) : "|"});
  }
  // The service goes away: requests made then end with the transport's error, once.
  local_.reset();
  env_.runUntilIdle();
  // One outcome for both requests: two entries mean one ending apiece, and a repeated one would
  // make three.
  Outcome late;
  client->getLastSwitchIndex(recorder<uint32_t, ErrorRef>(late));
  client->beginDiscovery(recorder<>(late));
  env_.runUntilIdle();
  ASSERT_EQ(late.answers.size(), 2u);
  // `rfind` with position 0 is a prefix test. It fixes the kind of failure but leaves the code
  // open, since that may depend on how far the request got.
  for (const auto& answer : late.answers) EXPECT_EQ(answer.rfind("transport ", 0), 0u) << answer;
}

TEST_F(PairingWireTest, AClientsBoundEndsARequestTheDaemonSitsOnAndALateAnswerIsIgnored) {
  auto client = connect();
  // Changes the limit on a client that already exists, so it has to apply to requests sent from
  // now on.
  client->setRequestTimeout(2);
  daemon_->holdReplies = true;
  Outcome outcome;
  // This request has an empty reply, the one kind that `holdReplies` can keep back.
  client->retriggerUnpairInfoDialog(recorder<>(outcome));
  env_.runUntilIdle();
  EXPECT_TRUE(outcome.answers.empty());
  // Moves the simulated clock past the 2-second limit. Before this step the outcome was empty, so
  // it is the time limit that ends the request and not the held reply.
  env_.advance(2.5);
  EXPECT_EQ(outcome.answers, std::vector<std::string>{"transport " + std::to_string(ipc::kErrorTimedOut)});
  ASSERT_EQ(daemon_->held.size(), 1u);
  // Answers a request that has already ended on the client's side. The count must stay at one,
  // because the handler has had its call.
  daemon_->held[0]();
  env_.runUntilIdle();
  EXPECT_EQ(outcome.answers.size(), 1u);

  // Without a bound the request waits for its answer.
  client->setRequestTimeout(0);
  client->retriggerUnpairInfoDialog(recorder<>(outcome));
  // An hour passes on the simulated clock without a new entry, so 0 turns the limit off rather
  // than meaning an immediate or default one.
  env_.advance(3600);
  EXPECT_EQ(outcome.answers.size(), 1u);
  ASSERT_EQ(daemon_->held.size(), 2u);
  daemon_->held[1]();
  env_.runUntilIdle();
  EXPECT_EQ(outcome.answers.back(), "|");
}

TEST(ClientWireTest, AnErrorTravelsAsDomainCodeAndDescriptionOnlyWithinTheCap) {
  // Filled below with two-byte characters to at least twice the cap. Its length is therefore even,
  // and encoding has to shorten it.
  std::string longText;
  while (longText.size() < 2 * w::kTextCap) longText += "\xC3\xA9";  // two-byte characters
  // Carries a negative code, to show that the sign survives, and an extra user-info entry that
  // must not travel.
  const auto error = platform::Error::make(
      "com.orvix.test", -7,
      {{Value(platform::ErrorKey::kLocalizedDescription), Value(longText)}, {Value("secret"), Value("hidden")}});
  const Value body = w::kErrorReply.encode(error);
  auto back = w::kErrorReply.decode(body, /*strict=*/false);
  ASSERT_TRUE(back);
  const ErrorRef& received = std::get<0>(*back);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->domain(), "com.orvix.test");
  EXPECT_EQ(received->code(), -7);
  const std::string description = received->localizedDescription();
  // The three checks belong together: within the cap, an even number of bytes so that no two-byte
  // character is split, and a prefix of the original so that nothing was changed or added.
  EXPECT_LE(description.size(), w::kTextCap);
  EXPECT_EQ(description.size() % 2, 0u) << "cut between characters";
  EXPECT_EQ(longText.rfind(description, 0), 0u);
  // Besides domain and code the description goes over, but other user-info entries stay behind in
  // the sending process.
  EXPECT_EQ(received->userInfoValue("secret"), nullptr);
  // No error: the key is left out, and reads back as none.
  EXPECT_EQ(w::kErrorReply.encode(nullptr), Value(Value::Dictionary{}));
  EXPECT_FALSE(std::get<0>(*w::kErrorReply.decode(Value(Value::Dictionary{}), false)));
}

// Over the real socket in a temporary run directory, with real threads: each wait is for
// an event and bounded.
class PairingSocketTest : public ::testing::Test {
 protected:
  // The directories are redirected before the server resumes, because the socket's path depends on
  // them. The registry entitlement is enough here: it is what the phase request needs.
  void SetUp() override {
    dir_.usePlatformDirectories();
    entitlements_.setProcess(::getpid(), kClientPath, {{Value(kVKEntitlementRegistry), Value(true)}});
    server_ = VKPairingProxyMakeServer(daemon_, services_, platform::DispatchQueue::create("test.pairing.listener"),
                                       platform::entitlements::EntitlementService::shared());
    ASSERT_TRUE(server_->resume());
  }
  // Stops the server while the daemon, services and temporary directory still exist, since its
  // threads run on their own and are not driven by the test.
  void TearDown() override { server_->cancel(); }

  // The phase request through a typed client; its answer, or "none" after the bound.
  static std::string enterPhase(VKPairingClientConnection& client, const std::string& phase) {
    // Shared with the handler, because an answer can still come after the wait below has given up
    // and the function has returned. A second answer would make `set_value` throw.
    auto answered = std::make_shared<std::promise<std::string>>();
    client.pairingClientDidEnterPhase(phase, [answered](const ErrorRef& transport) { answered->set_value(text(transport)); });
    // The answer may already be in by now. The shared state keeps it, so taking the future after
    // sending loses nothing.
    auto future = answered->get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "none";
    return future.get();
  }
  // Connects, writes `bytes` and waits (bounded) for the service to close the socket.
  bool closedAfterSending(const std::string& bytes) const {
    const std::string path = ipc::socketPathForService(kVKPairingServiceName);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed in full, which supplies the terminator after the path: the copy below brings over the
    // characters alone.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // A failed connection counts as "not closed", so a service that has stopped listening fails
    // the test and is not taken for one that hung up.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return false;
    }
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls in slices of 100 ms, so that the 20-second limit is looked at again even when nothing
    // arrives.
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      // 0 is the end of the stream and a negative result an error such as a reset; both count as
      // closed. Bytes that arrive first are read and ignored, and the wait goes on.
      closed = n <= 0;
    }
    ::close(fd);
    return closed;
  }
  // Builds a correct frame around the given operation and body, so a refusal is due to those and
  // not to the framing. The id can be fixed, since each frame goes out on a connection of its own.
  static std::string requestFrame(const std::string& operation, const Value& body) {
    return ipc::wire::encodeFrame({{Value("kind"), Value("request")},
                                   {Value("id"), Value(uint64_t{1})},
                                   {Value("operation"), Value(operation)},
                                   {Value("body"), body}});
  }

  // Declared first, so the directory is removed last, after the server whose socket lives in it.
  platform::testing::TempDir dir_;
  platform::entitlements::sim::SimulatedEntitlements entitlements_;
  Journal journal_;
  std::shared_ptr<RecordingDaemon> daemon_ = std::make_shared<RecordingDaemon>(journal_);
  std::shared_ptr<RecordingServices> services_ =
      std::make_shared<RecordingServices>(journal_, platform::DispatchQueue::create("test.pairingqln"));
  std::shared_ptr<VKQLNServer> server_;
};

// Sends raw bytes that the client classes would not produce, one bad frame per connection, and
// lets a typed client make a request after each one. Both the closing and the continued service
// are needed for a pass.
TEST_F(PairingSocketTest, BadFramesCloseTheirConnectionWhileAWellBehavedClientGoesOn) {
  auto client = VKPairingClientConnection::create({.requestTimeout = 0});
  // Makes sure the service is up and the client connected before the first bad frame, so that a
  // later failure can be put down to the frames.
  ASSERT_EQ(enterPhase(*client, "first"), "ok");
  // Just the length header, one above the maximum, with no payload after it. The service has to
  // refuse on the announced size instead of waiting for the bytes.
  const std::string oversized = [] {
    std::string header(4, '\0');
    const uint32_t size = ipc::wire::kMaximumFrameSize + 1;
    // Writes the most significant byte first: the shift is 24 for index 0 and 0 for index 3, so
    // 0x01020304 would become the bytes 1, 2, 3, 4.
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    return header;
  }();
  // The length of 8 matches the eight brackets that follow, so the frame arrives complete and it
  // is the payload's decoding that has to fail.
  const std::string garbage = [] {
    std::string frame(4, '\0');
    frame[3] = 8;
    return frame + "[[[[[[[[";
  }();
  struct Case {
    const char* why;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"garbage payload", garbage},
      {"oversized frame", oversized},
      {"unknown operation", requestFrame("qlnFormatDisk:", Value(Value::Dictionary{}))},
      {"ill-typed body", requestFrame(VKClientWire::kOOBAdvertiseAndPair.name,
                                      Value(Value::Dictionary{{Value("advertisedName"), Value(true)}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(closedAfterSending(c.bytes));
    // Uses the case's name as the phase, so that the journal compared at the end shows which round
    // a line belongs to.
    EXPECT_EQ(enterPhase(*client, c.why), "ok");
  }
  // The pairing queue is serial, so once this block has run, earlier blocks are done and their
  // journal lines can be read from the test's thread. The promise is shared, because the block may
  // outlive a wait that ran out.
  auto done = std::make_shared<std::promise<void>>();
  services_->pairingQueue()->async([done] { done->set_value(); });
  ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Five lines, the first request and one per bad frame, all from the typed client. Nothing from
  // the bad frames may appear, not even an announcement for the ill-typed advertising request.
  EXPECT_EQ(journal_.lines, (std::vector<std::string>{"phase first", "phase garbage payload", "phase oversized frame",
                                                      "phase unknown operation", "phase ill-typed body"}));
}

}  // namespace
