/*
 * Turns typed method calls into wire requests to the pairing and registry services, and replies
 * back into typed completion arguments. Each request method names an operation from VKClientWire
 * and goes through VK_SEND into send, which encodes the arguments, passes the request to the
 * connection and later decodes the reply for the caller's completion. Pairing notices take another
 * path: the connection hands them to Handlers::deliver, which decodes them and calls the handler
 * the client has set. The handlers and the pairing timeout share one mutex, while the registry
 * side has no lock.
 */
#include "framework/veskregistry/VKClientConnections.h"

#include <mutex>

#include "framework/veskregistry/VKClientWire.h"
#include "framework/veskregistry/VKPairingProxy.h"

namespace w = VKClientWire;
using platform::ErrorRef;
using platform::Value;

namespace {

// Sends the operation's request; `done` gets the reply's values and no transport error,
// or empty values and the transport's error (a reply that does not read as the
// operation's own is one).
template <const auto& Op, typename Done, typename... Args>
void send(VKQLNClientConnection& connection, double timeout, Done done, const Args&... args) {
  // The arguments are encoded before sendRequest is called, so the caller's references need to
  // live only until this method returns. Op is a template argument, which lets the lambda use it
  // without a capture; only the completion is carried along.
  connection.sendRequest(
      Op.name, Op.request.encode(args...), timeout, [done = std::move(done)](const Value& reply, const ErrorRef& error) {
        using Tuple = typename std::decay_t<decltype(Op.reply)>::Tuple;
        // A caller may pass an empty completion when the outcome does not matter; the reply is
        // then dropped without being decoded.
        if (!done) return;
        // Spreads the reply's values into separate arguments and puts the transport error last.
        // For getMigrationCount the tuple holds a count and an error, so a reply with count 3
        // becomes done(3, error, transportError). The reference to done is fine because finish
        // does not outlive this call.
        auto finish = [&done](const Tuple& values, const ErrorRef& transportError) {
          std::apply([&](const auto&... v) { done(v..., transportError); }, values);
        };
        // Tested before decoding, since a failed request has no reply worth reading. Tuple{} gives
        // zeros, false and empty optionals: getMigrationCount then reports count 0, which only the
        // transport error tells apart from a real 0.
        if (error) return finish(Tuple{}, error);
        // Replies are decoded with strict off, unlike the notices in deliver. A result without
        // values means the reply could not be read as this operation's, and the caller hears of it
        // as a transport error.
        auto values = Op.reply.decode(reply, /*strict=*/false);
        if (!values) return finish(Tuple{}, w::unreadableReplyError(Op.name));
        finish(*values, nullptr);
      });
}

}  // namespace

// --- VKPairingClientConnection ---

struct VKPairingClientConnection::Handlers {
  // Guards the two handlers and the timeout, which clients set on their own threads while notices
  // are delivered on the connection's queue.
  std::mutex mutex;
  std::function<void(const std::optional<platform::Data>&)> oobKeyChanged;
  std::function<void(const platform::UUID&, uint32_t)> deviceNeedsPasscode;
  double requestTimeout = 0;

  // A notice that does not read as its kind's is ignored: a client cannot act on it.
  void deliver(const std::string& name, const Value& body) {
    // Called for each notice with its name; a name that matches neither kind falls through and
    // does nothing.
    if (name == w::kOOBKeyChangedNotice.name) {
      auto values = w::kOOBKeyChangedNotice.body.decode(body, /*strict=*/true);
      // The handler is copied under the lock and called after it is released. The mutex is not
      // recursive, so a handler that called setOOBKeyChangedHandler with the lock held would
      // deadlock. In exchange, a handler that is replaced during a delivery may still run once
      // more.
      decltype(oobKeyChanged) handler;
      {
        std::lock_guard<std::mutex> lock(mutex);
        handler = oobKeyChanged;
      }
      // Two kinds of empty meet here. An empty values is an unreadable notice and is dropped,
      // while a readable one may hold an empty key, which is passed on as the sign that the key
      // was withdrawn.
      if (values && handler) handler(std::get<0>(*values));
    } else if (name == w::kDeviceNeedsPasscodeNotice.name) {
      auto values = w::kDeviceNeedsPasscodeNotice.body.decode(body, /*strict=*/true);
      decltype(deviceNeedsPasscode) handler;
      {
        std::lock_guard<std::mutex> lock(mutex);
        handler = deviceNeedsPasscode;
      }
      // The tuple's order is the handler's parameter order, pairing ID and then passcode.
      if (values && handler) std::apply(handler, *values);
    }
  }
  // Returns a copy, so the lock is released before the request is encoded and sent.
  double timeout() {
    std::lock_guard<std::mutex> lock(mutex);
    return requestTimeout;
  }
};

// Builds the handlers before the connection, so that they exist when the notice handler is
// installed.
std::shared_ptr<VKPairingClientConnection> VKPairingClientConnection::create(VKQLNClientConnection::Options options) {
  // The constructor is private, which rules out std::make_shared and calls for a plain new.
  std::shared_ptr<VKPairingClientConnection> client(new VKPairingClientConnection());
  client->handlers_ = std::make_shared<Handlers>();
  client->handlers_->requestTimeout = options.requestTimeout;
  client->connection_ = VKQLNClientConnection::create(kVKPairingServiceName, options);
  // The connection gets only a weak reference, so it does not keep the handlers alive. Once the
  // client object is gone the lock() below fails and late notices are dropped; while a delivery
  // runs, the locked pointer keeps the handlers in place.
  std::weak_ptr<Handlers> weak = client->handlers_;
  client->connection_->setNoticeHandler([weak](const std::string& name, const Value& body) {
    if (auto handlers = weak.lock()) handlers->deliver(name, body);
  });
  return client;
}

// An empty function turns these notices off again, because deliver tests the handler before the
// call.
void VKPairingClientConnection::setOOBKeyChangedHandler(std::function<void(const std::optional<platform::Data>&)> handler) {
  std::lock_guard<std::mutex> lock(handlers_->mutex);
  handlers_->oobKeyChanged = std::move(handler);
}

void VKPairingClientConnection::setDeviceNeedsPasscodeHandler(
    std::function<void(const platform::UUID&, uint32_t)> handler) {
  std::lock_guard<std::mutex> lock(handlers_->mutex);
  handlers_->deviceNeedsPasscode = std::move(handler);
}

// Kept by the connection and not in Handlers, so the handlers' mutex plays no part in it.
void VKPairingClientConnection::setInvalidationHandler(platform::Block handler) {
  connection_->setInvalidationHandler(std::move(handler));
}

// Requests already sent keep the bound they were given, since send receives the timeout by value.
void VKPairingClientConnection::setRequestTimeout(double seconds) {
  std::lock_guard<std::mutex> lock(handlers_->mutex);
  handlers_->requestTimeout = seconds;
}

void VKPairingClientConnection::invalidate() { connection_->invalidate(); }

platform::DispatchQueueRef VKPairingClientConnection::queue() const { return connection_->queue(); }

// Expects the enclosing method's completion to be named done and moves it away, so done must not
// be used afterwards. The remaining arguments reach the operation's encode by position and must
// stand in the order of its request. __VA_OPT__ drops the comma for operations without arguments.
#define VK_SEND(op, ...) send<w::op>(*connection_, handlers_->timeout(), std::move(done) __VA_OPT__(, ) __VA_ARGS__)

void VKPairingClientConnection::beginDiscovery(Done done) { VK_SEND(kBeginDiscovery); }
void VKPairingClientConnection::endDiscovery(Done done) { VK_SEND(kEndDiscovery); }
void VKPairingClientConnection::companionOOBDiscoverAndPair(const std::string& name, const platform::Data& key,
                                                            const Options& options, ErrorDone done) {
  VK_SEND(kCompanionOOBDiscoverAndPair, name, key, options);
}
void VKPairingClientConnection::companionPasscodePair(const platform::UUID& pairingID, const Options& options,
                                                      ErrorDone done) {
  VK_SEND(kCompanionPasscodePair, pairingID, options);
}
void VKPairingClientConnection::oobAdvertiseAndPair(const std::string& advertisedName, ErrorDone done) {
  VK_SEND(kOOBAdvertiseAndPair, advertisedName);
}
void VKPairingClientConnection::passcodeAdvertiseAndPair(const std::string& advertisedName, ErrorDone done) {
  VK_SEND(kPasscodeAdvertiseAndPair, advertisedName);
}
void VKPairingClientConnection::abortPairing(const std::string& reason, Done done) { VK_SEND(kAbortPairing, reason); }
void VKPairingClientConnection::enterCompatibilityState(uint16_t state, const platform::UUID& pairingID, Done done) {
  VK_SEND(kEnterCompatibilityState, state, pairingID);
}
void VKPairingClientConnection::notifyActivationCompleted(const platform::UUID& pairingID, bool success, Done done) {
  VK_SEND(kNotifyActivationCompleted, pairingID, success);
}
void VKPairingClientConnection::notifyPasscode(int64_t passcode, const platform::UUID& pairingID, Done done) {
  VK_SEND(kNotifyPasscode, passcode, pairingID);
}
// A missing pairing ID is not turned away here; the empty optional goes to the encoder as it is.
void VKPairingClientConnection::unpair(const std::optional<platform::UUID>& pairingID, const Options& options,
                                       ErrorDone done) {
  VK_SEND(kUnpair, pairingID, options);
}
void VKPairingClientConnection::pairingShouldContinue(Done done) { VK_SEND(kPairingShouldContinue); }
void VKPairingClientConnection::suspendPairingClientCrashMonitoring(Done done) { VK_SEND(kSuspendCrashMonitoring); }
void VKPairingClientConnection::resumePairingClientCrashMonitoring(Done done) { VK_SEND(kResumeCrashMonitoring); }
void VKPairingClientConnection::retriggerUnpairInfoDialog(Done done) { VK_SEND(kRetriggerUnpairInfoDialog); }
void VKPairingClientConnection::triggerVersion4Workaround(Done done) { VK_SEND(kTriggerVersion4Workaround); }
void VKPairingClientConnection::submitQuentaPairingReport(Done done) { VK_SEND(kSubmitQuentaPairingReport); }
void VKPairingClientConnection::pairingClientDidEnterPhase(const std::string& phase, Done done) {
  VK_SEND(kPairingClientDidEnterPhase, phase);
}
void VKPairingClientConnection::switchActiveDevice(const std::optional<platform::UUID>& pairingID, bool isMagicSwitch,
                                                   ErrorDone done) {
  VK_SEND(kSwitchActiveDevice, pairingID, isMagicSwitch);
}
// The completion gets the service's error, the assertion ID and the transport error, in that
// order, so the two errors must not be mixed up. When the transport fails the first error is empty
// and so is the ID.
void VKPairingClientConnection::switchActiveDeviceWithAssertion(
    const std::optional<platform::UUID>& pairingID,
    std::function<void(const ErrorRef&, const std::optional<std::string>&, const ErrorRef&)> done) {
  VK_SEND(kSwitchActiveDeviceWithAssertion, pairingID);
}
void VKPairingClientConnection::invalidateSwitchAssertion(const std::string& assertionID, ErrorDone done) {
  VK_SEND(kInvalidateSwitchAssertion, assertionID);
}
// A transport failure gives no pairing ID and an empty list, the same values as a reply without
// assertions, so the error has to be read first.
void VKPairingClientConnection::activeDeviceAssertions(
    std::function<void(const std::optional<platform::UUID>&, const std::vector<std::string>&, const ErrorRef&)> done) {
  VK_SEND(kActiveDeviceAssertions);
}
void VKPairingClientConnection::beginMigrationWithDeviceID(const platform::UUID& pairingID, ErrorDone done) {
  VK_SEND(kBeginMigrationWithDeviceID, pairingID);
}
void VKPairingClientConnection::beginMigration(ErrorDone done) { VK_SEND(kBeginMigration); }
void VKPairingClientConnection::pairWithSimulator(const std::string& identifier, ErrorDone done) {
  VK_SEND(kPairWithSimulator, identifier);
}
void VKPairingClientConnection::unpairWithSimulator(const std::string& identifier, ErrorDone done) {
  VK_SEND(kUnpairWithSimulator, identifier);
}
void VKPairingClientConnection::switchToSimulator(const std::string& identifier, ErrorDone done) {
  VK_SEND(kSwitchToSimulator, identifier);
}
void VKPairingClientConnection::getMigrationPairingCharacteristicReadData(
    std::function<void(const std::optional<platform::Data>&, const ErrorRef&)> done) {
  VK_SEND(kGetMigrationPairingCharacteristicReadData);
}
// False comes both from a service that did not accept the data and from a request that failed; the
// transport error tells which.
void VKPairingClientConnection::putMigrationChallengeCharacteristicWriteData(
    const platform::Data& data, std::function<void(bool, const ErrorRef&)> done) {
  VK_SEND(kPutMigrationChallengeCharacteristicWriteData, data);
}
void VKPairingClientConnection::submitServerRequestReport(const std::string& requestType, double duration,
                                                          uint32_t errorCode, Done done) {
  VK_SEND(kSubmitServerRequestReport, requestType, duration, errorCode);
}
// When the transport fails both times are 0 and success is false, so a 0 is a measurement only if
// there is no transport error.
void VKPairingClientConnection::pingActiveWobbet(int64_t priority, int64_t messageSize,
                                                 std::function<void(bool, double, double, const ErrorRef&)> done) {
  VK_SEND(kPingActiveWobbet, priority, messageSize);
}
void VKPairingClientConnection::startWatchSetupPush(Done done) { VK_SEND(kStartWatchSetupPush); }
void VKPairingClientConnection::stopWatchSetupPush(Done done) { VK_SEND(kStopWatchSetupPush); }
void VKPairingClientConnection::scanForMigratableWatches(Done done) { VK_SEND(kScanForMigratableWatches); }
void VKPairingClientConnection::setMigrationConsented(bool consented, const platform::UUID& pairingID, Done done) {
  VK_SEND(kSetMigrationConsented, consented, pairingID);
}
// Ends with a Done, so unlike beginMigrationWithDeviceID it can report no error of the service,
// only one of the transport.
void VKPairingClientConnection::beginMigrationWithPasscode(const platform::UUID& pairingID, const std::string& passcode,
                                                           Done done) {
  VK_SEND(kBeginMigrationWithPasscode, pairingID, passcode);
}
void VKPairingClientConnection::getLastMigrationRequestPhoneName(
    std::function<void(const std::optional<std::string>&, const ErrorRef&)> done) {
  VK_SEND(kGetLastMigrationRequestPhoneName);
}
void VKPairingClientConnection::keepPhoneUnlockedInternalTest(Done done) { VK_SEND(kKeepPhoneUnlockedInternalTest); }
void VKPairingClientConnection::waitForWatchPairingExtendedMetadata(
    const std::string& advertisedName, std::function<void(bool, const Value&, const ErrorRef&)> done) {
  VK_SEND(kWaitForWatchPairingExtendedMetadata, advertisedName);
}
// False with either error set is not an answer about the flag.
void VKPairingClientConnection::checkIfFlaggedForRecovery(std::function<void(bool, const ErrorRef&, const ErrorRef&)> done) {
  VK_SEND(kCheckIfFlaggedForRecovery);
}
void VKPairingClientConnection::clearRecoveryFlag(ErrorDone done) { VK_SEND(kClearRecoveryFlag); }
void VKPairingClientConnection::fakeDuplexoIsComplete(ErrorDone done) { VK_SEND(kFakeDuplexoIsComplete); }
void VKPairingClientConnection::getLastSwitchIndex(std::function<void(uint32_t, const ErrorRef&, const ErrorRef&)> done) {
  VK_SEND(kGetLastSwitchIndex);
}
void VKPairingClientConnection::getMigrationCount(const platform::UUID& pairingID,
                                                  std::function<void(uint32_t, const ErrorRef&, const ErrorRef&)> done) {
  VK_SEND(kGetMigrationCount, pairingID);
}

#undef VK_SEND

// --- VKRegistryClientConnection ---

std::shared_ptr<VKRegistryClientConnection> VKRegistryClientConnection::create(VKQLNClientConnection::Options options) {
  // No notice handler is installed for this service, so there is no Handlers object and the
  // timeout is a plain member.
  std::shared_ptr<VKRegistryClientConnection> client(new VKRegistryClientConnection());
  client->requestTimeout_ = options.requestTimeout;
  client->connection_ = VKQLNClientConnection::create(kVKRegistryServiceName, options);
  return client;
}

void VKRegistryClientConnection::setInvalidationHandler(platform::Block handler) {
  connection_->setInvalidationHandler(std::move(handler));
}

// Takes no lock, and each request below reads the same field. A call from another thread than the
// one making requests would be a data race.
void VKRegistryClientConnection::setRequestTimeout(double seconds) { requestTimeout_ = seconds; }

void VKRegistryClientConnection::invalidate() { connection_->invalidate(); }

platform::DispatchQueueRef VKRegistryClientConnection::queue() const { return connection_->queue(); }

// Defined a second time because the timeout comes from the member here and not from Handlers; the
// #undef above makes room for it. The rules for done and the argument order are the same.
#define VK_SEND(op, ...) send<w::op>(*connection_, requestTimeout_, std::move(done) __VA_OPT__(, ) __VA_ARGS__)

void VKRegistryClientConnection::getDeviceCollection(
    std::function<void(const Collection&, const Store&, uint64_t, const ErrorRef&)> done) {
  VK_SEND(kGetDeviceCollection);
}
// On a transport failure the new token arrives as 0 with no diff. A caller that stored it would
// lose its place, so the old token should be kept until a reply comes without that error.
void VKRegistryClientConnection::getDiffSinceToken(
    uint64_t token, bool getSecureProperties,
    std::function<void(const std::optional<VKDeviceCollectionDiff>&, const SecureValues&, bool, uint64_t,
                       const ErrorRef&)>
        done) {
  VK_SEND(kGetDiffSinceToken, token, getSecureProperties);
}
void VKRegistryClientConnection::retrieveSecureProperties(
    const std::set<VKSecureDevicePropertyID>& identifiers,
    std::function<void(const SecureValues&, const ErrorRef&)> done) {
  VK_SEND(kRetrieveSecureProperties, identifiers);
}
void VKRegistryClientConnection::getChangeHistory(std::function<void(const History&, const ErrorRef&)> done) {
  VK_SEND(kGetChangeHistory);
}
// Index 0 is also what a failed request delivers.
void VKRegistryClientConnection::switchIndex(std::function<void(uint32_t, const ErrorRef&)> done) {
  VK_SEND(kSwitchIndex);
}
void VKRegistryClientConnection::deviceIDAtSwitchIndex(
    uint32_t switchIndex,
    std::function<void(const std::optional<platform::UUID>&, const std::optional<platform::Date>&, const ErrorRef&)>
        done) {
  VK_SEND(kDeviceIDAtSwitchIndex, switchIndex);
}
void VKRegistryClientConnection::clientInfo(std::function<void(const std::vector<VKClientInfo>&, const ErrorRef&)> done) {
  VK_SEND(kClientInfo);
}
// The completion's first error is the service's verdict on the diff and the second the
// transport's. The diff counts as applied only when both are empty.
void VKRegistryClientConnection::applyDiff(const VKDeviceCollectionDiff& diff, const SecureValues& secureValues,
                                           std::function<void(const ErrorRef&, const ErrorRef&)> done) {
  VK_SEND(kApplyDiff, diff, secureValues);
}
// Has its own operation, apart from the pairing one of the same method name, and its reply carries
// an error of the service, which the pairing method's completion has no place for.
void VKRegistryClientConnection::setMigrationConsented(bool consented, const platform::UUID& pairingID,
                                                       std::function<void(const ErrorRef&, const ErrorRef&)> done) {
  VK_SEND(kRegistrySetMigrationConsented, consented, pairingID);
}

#undef VK_SEND
