/*
 * Sends privileged requests to a root helper over one shared connection and brings each answer
 * back to the caller's queue. A public method takes a keep-alive token, builds a request with a
 * failure path, and calls the helper through a proxy. The reply, a connection error and a timeout
 * race to settle the request, and the first one wins, so the completion is not run twice.
 * Preferences remember the daemon state and the last cleanup, which lets repeated requests finish
 * without asking the helper. The queue, preferences and connection are shared by all instances.
 */
#include "daemon/foundation/VKRootCommander.h"

#include <mutex>

#include "daemon/foundation/VKOSTransaction.h"
#include "daemon/foundation/VKPreferences.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/ipc/ipc.h"
#include "platform/runtime/format.h"

namespace {

// Has two roles: the default failure handler builds its pairing error from it, and the reply to an
// enable request treats it as success.
constexpr int64_t kCannotConnectPairingError = 5;

// The mutex guards the connection alone; the queue and the preferences are set once, before the
// state is first handed out.
struct SharedState {
  platform::DispatchQueueRef queue;
  std::shared_ptr<VKVolatilePreferences> prefs;
  std::mutex connectionMutex;
  platform::ipc::ConnectionRef daemonConnection;
};

SharedState& shared() {
  // Never destroyed: requests may still answer while statics are torn down.
  static SharedState* state = [] {
    auto* s = new SharedState;
    platform::QueueAttributes attributes;
    attributes.drainAfterEveryItem = true;
    s->queue = platform::DispatchQueue::create("com.orvix.veskregistry.rootcommander", attributes);
    s->prefs = VKVolatilePreferences::initWithDomain(VKRootCommander::kPreferencesDomain);
    return s;
  }();
  return *state;
}

platform::ipc::ConnectionRef daemonConnection() {
  SharedState& s = shared();
  std::lock_guard lock(s.connectionMutex);
  // The cached connection serves later requests until its invalidation handler clears it; the next
  // request then creates a new one. Holding the mutex throughout keeps two callers from creating
  // two.
  if (s.daemonConnection) return s.daemonConnection;
  auto connection = platform::ipc::Connection::create(VKRootCommander::kServiceName,
                                                      {.privileged = true, .requiredPeerUser = {}});
  // A plain pointer used for comparison only. Capturing the shared reference would let the
  // connection own itself through its handler.
  const platform::ipc::Connection* identity = connection.get();
  connection->setInvalidationHandler([identity] {
    {
      SharedState& state = shared();
      std::lock_guard lock(state.connectionMutex);
      // Only this connection's own end may drop it; a newer one stays.
      if (state.daemonConnection.get() == identity) state.daemonConnection.reset();
    }
    vk_daemon_log()->logError("Private daemon connection invalidated");
  });
  // An interruption is just logged and the connection stays cached, unlike an invalidation.
  connection->setInterruptionHandler(
      [] { vk_daemon_log()->logError("Private daemon connection interrupted"); });
  connection->resume();
  // Stored before the mutex is released, so an invalidation arriving right after resume waits for
  // it and then finds this connection to clear.
  s.daemonConnection = connection;
  return connection;
}

// Runs the block on the queue, or at once without one.
void deliver(const platform::DispatchQueueRef& queue, platform::Block block) {
  // An empty block is dropped here, so callers may pass on a completion that was never given.
  if (!block) return;
  if (queue) {
    queue->async(std::move(block));
  } else {
    block();
  }
}

// The recovery flag requests report this error; the other requests that carry an error use the
// pairing error instead.
platform::ErrorRef cannotConnectError() {
  return platform::Error::withDescription(VKRootCommander::kErrorDomain,
                                          VKRootCommander::kCannotConnectErrorCode,
                                          "Can't connect to root daemon");
}

void logCannotConnect() { vk_daemon_log()->logError("Could not connect to root daemon"); }

// Hands the error to the completion on the queue (at once without one).
void deliverError(const platform::DispatchQueueRef& queue, const VKRootCommander::ErrorCompletion& completion,
                  platform::ErrorRef error) {
  deliver(queue, [completion, error = std::move(error)] {
    // The check is needed here because the wrapping block is never empty, even around an empty
    // completion.
    if (completion) completion(error);
  });
}

// The failure handler of a request whose completion takes an error: the helper was not reached.
std::function<void()> failsAsCannotConnect(platform::DispatchQueueRef queue,
                                           VKRootCommander::ErrorCompletion completion,
                                           platform::ErrorRef error = vkGetPairingError(kCannotConnectPairingError)) {
  // The error is built when the request is made, not when it fails. The closure holds the queue
  // and completion until the request is settled.
  return [queue = std::move(queue), completion = std::move(completion), error = std::move(error)] {
    logCannotConnect();
    deliverError(queue, completion, error);
  };
}

// The reply block of such a request: the first answer is delivered, a failed one logged with
// `failureFormat` first when there is one.
std::function<void(const platform::ErrorRef&)> deliversReply(std::function<bool()> answer,
                                                              platform::DispatchQueueRef queue,
                                                              VKRootCommander::ErrorCompletion completion,
                                                              const char* failureFormat = nullptr) {
  return [answer = std::move(answer), queue = std::move(queue), completion = std::move(completion),
          failureFormat](const platform::ErrorRef& error) {
    // Claims the request before anything is logged or delivered. A reply that comes after the
    // timeout stops here, as the completion has already had its error.
    if (!answer()) return;
    if (error && failureFormat) vk_daemon_log()->logError(failureFormat, vk_safeDescription(error));
    deliverError(queue, completion, error);
  };
}

// A missing value and one that is not an integer both read as 0, which the callers take to mean
// that nothing is recorded.
int64_t readInteger(const std::string& key) {
  auto value = shared().prefs->objectForKeyedSubscript(key);
  if (!value) return 0;
  return value->asInt64().value_or(0);
}

uint64_t readUnsigned(const std::string& key) {
  auto value = shared().prefs->objectForKeyedSubscript(key);
  if (!value) return 0;
  return value->asUInt64().value_or(0);
}

// Synchronizes after every write, so the new value is not left pending.
void store(const std::string& key, platform::Value value) {
  auto& prefs = shared().prefs;
  prefs->setObject_forKeyedSubscript(value, key);
  prefs->synchronize();
}

std::string describeUUIDs(const std::vector<platform::UUID>& uuids) {
  platform::Value::Array array;
  for (const auto& uuid : uuids) array.push_back(platform::Value(uuid));
  return platform::Value(array).description();
}

// Answered once: by the helper's reply, or by the failure path (a connection failure or
// the timeout), whichever comes first. The failure path, and the keep-alive token it holds,
// is let go at the first answer.
class PendingRequest {
 public:
  PendingRequest(std::string label, std::shared_ptr<VKOSTransaction> token, std::function<void()> onFailure)
      : label_(std::move(label)), token_(std::move(token)), onFailure_(std::move(onFailure)) {}

  // Returns true to the first caller only. A reply handler must ask this before it acts, and must
  // do nothing on false.
  bool answer() {
    std::lock_guard lock(mutex_);
    if (answered_) return false;
    answered_ = true;
    // The timeout block keeps this object alive until it fires. Clearing both members now frees
    // the caller's completion and ends the keep-alive early instead of at the timeout.
    onFailure_ = nullptr;
    token_.reset();
    return true;
  }

  void fail(const platform::ErrorRef& error) {
    std::function<void()> onFailure;
    std::shared_ptr<VKOSTransaction> token;
    {
      std::lock_guard lock(mutex_);
      if (answered_) return;
      answered_ = true;
      // Both are moved out so that the handler runs without the mutex. The local token lasts until
      // the end of this method, so the process is kept alive while the handler runs.
      onFailure = std::move(onFailure_);
      token = std::move(token_);
    }
    vk_daemon_log()->logError("QLN error \"%@\": %{public}@", label_, vk_safeDescription(error));
    if (onFailure) onFailure();
  }

 private:
  const std::string label_;
  std::mutex mutex_;
  bool answered_ = false;
  std::shared_ptr<VKOSTransaction> token_;
  std::function<void()> onFailure_;
};

}  // namespace

// Creates the shared state up front, so the first request does not have to.
VKRootCommander::VKRootCommander() { shared(); }

platform::DispatchQueueRef VKRootCommander::queue() { return shared().queue; }
std::shared_ptr<VKVolatilePreferences> VKRootCommander::prefs() { return shared().prefs; }

std::string VKRootCommander::description() const {
  return platform::format("<VKRootCommander: %p>", this);
}

VKRootCommander::Request VKRootCommander::requestWithErrorHandler(const std::string& label,
                                                                  std::shared_ptr<VKOSTransaction> token,
                                                                  std::function<void()> onFailure) {
  auto pending = std::make_shared<PendingRequest>(label, std::move(token), std::move(onFailure));
  // Connection errors reach the request through this handler. It shares ownership of the pending
  // request, as do the timer and the returned answer function.
  auto proxy = std::make_shared<VKLaunchDaemonQLNDaemonProxy>(
      daemonConnection(), [pending](const platform::ErrorRef& e) { pending->fail(e); });
  // The delay is in nanoseconds: a timeout of 2 seconds would be 2000000000. The timer is not
  // cancelled by an answer; it fires later and fail() returns at once.
  shared().queue->after(static_cast<int64_t>(kRequestTimeout * 1e9), [pending] {
    pending->fail(platform::Error::withDescription(
        kErrorDomain, kCannotConnectErrorCode,
        platform::format("No answer from root daemon within %1.0f seconds", kRequestTimeout)));
  });
  return Request{std::move(proxy), [pending] { return pending->answer(); }};
}

void VKRootCommander::enableVeskDaemonsWithBool_withQueue_withCompletion(
    bool enable, platform::DispatchQueueRef queue, ErrorCompletion completion) {
  // The stored state is checked on the shared queue, not on the caller's thread. Without a queue
  // the completion lands on the shared queue too, so it never runs inside this call.
  shared().queue->async([enable, queue = std::move(queue),
                         completion = std::move(completion)]() mutable {
    enableOnQueue(enable, queue ? queue : shared().queue, std::move(completion));
  });
}

void VKRootCommander::enableOnQueue(bool enable, platform::DispatchQueueRef queue,
                                    ErrorCompletion completion) {
  const int64_t stored = readInteger(kDaemonsEnabledKey);
  vk_daemon_log()->logDefault("prefs value: %d", static_cast<int>(stored));
  const int64_t wanted = enable ? 2 : 1;
  // The stored state is 0 for unknown, 1 for disabled and 2 for enabled. Enabling wants 2, so a
  // stored 0 or 1 goes on and a stored 2 is skipped. Any other number, such as 7, is skipped as
  // well.
  const bool goOn = stored == 0 || ((stored == 1 || stored == 2) && stored != wanted);
  if (!goOn) {
    vk_daemon_log()->logDefault("Skipping VeskLaunchDaemon setup because already set");
    // Skipping counts as success, so the completion gets no error.
    deliverError(queue, completion, nullptr);
    return;
  }
  vk_daemon_log()->logDefault("%@ VeskLaunchDaemons", enable ? "enabling" : "disabling");
  auto token = VKOSTransaction::transactionWithName("daemons");
  auto request = requestWithErrorHandler("setting vesk daemon state", std::move(token), [queue, completion] {
    // After a failure the real state of the daemons is unknown. Storing 0 makes the next request
    // go to the helper instead of being skipped.
    store(kDaemonsEnabledKey, platform::Value(int64_t{0}));
    failsAsCannotConnect(queue, completion)();
  });
  request.proxy->qlnEnableVeskDaemonsWithBool_withCompletion(
      enable, [answer = request.answer, enable, queue, completion](const platform::ErrorRef& error) {
        // Must come before the writes below: a reply later than the timeout would otherwise
        // replace the 0 stored by the failure path.
        if (!answer()) return;
        // The helper answers 5 when the daemons were already in the wished state.
        if (!error || error->is(VKPairingErrorDomain, kCannotConnectPairingError)) {
          store(kDaemonsEnabledKey, platform::Value(int64_t{enable ? 2 : 1}));
          deliverError(queue, completion, nullptr);
          return;
        }
        // As on the failure path, an error clears the recorded state so that the next call tries
        // again.
        store(kDaemonsEnabledKey, platform::Value(int64_t{0}));
        vk_daemon_log()->logError("Error %{public}@", vk_safeDescription(error));
        deliverError(queue, completion, error);
      });
}

void VKRootCommander::deletePairedStoreWithUUID_withQueue_withCompletion(
    const platform::UUID& pairingID, platform::DispatchQueueRef queue,
    ErrorCompletion completion) {
  shared().queue->async([pairingID, queue = std::move(queue), completion = std::move(completion)] {
    // Falls back to the shared queue, so this completion is always delivered asynchronously.
    const platform::DispatchQueueRef target = queue ? queue : shared().queue;
    vk_daemon_log()->logDefault("deleting paired store %{public}@", pairingID.string());
    auto token = VKOSTransaction::transactionWithName("delete");
    auto request =
        requestWithErrorHandler("deleting paired store", std::move(token), failsAsCannotConnect(target, completion));
    // No failure format is passed, so an error in the reply goes to the completion without being
    // logged here.
    request.proxy->qlnDeletePairedStoreWithUUID_withCompletion(pairingID,
                                                              deliversReply(request.answer, target, completion));
  });
}

void VKRootCommander::cleanupPairedStoreWithUUIDs_withIndex_withQueue_withCompletion(
    const std::vector<platform::UUID>& keep, uint64_t index, platform::DispatchQueueRef queue,
    ErrorCompletion completion) {
  vk_daemon_log()->logDefault("cleaning up paired stores except %{public}@", describeUUIDs(keep));
  const uint64_t stored = readUnsigned(kCleanupIndexKey);
  vk_daemon_log()->logDefault("token value: %lld", static_cast<long long>(stored));
  // The index is stored plus one so that 0 can mean no cleanup yet: index 0 is stored as 1, and
  // index 4 is skipped when 5 is stored. The largest index wraps to 0 and is therefore never
  // skipped.
  if (stored != 0 && stored == index + 1) {
    vk_daemon_log()->logDefault("Skipping cleanup, looks like we've already completed it");
    // This method works on the caller's thread, so without a queue the completion runs before it
    // returns.
    deliverError(queue, completion, nullptr);
    return;
  }
  auto token = VKOSTransaction::transactionWithName("cleanup");
  auto request =
      requestWithErrorHandler("cleaning up paired stores", std::move(token), failsAsCannotConnect(queue, completion));
  auto reply = deliversReply(request.answer, queue, completion, "qlnCleanupPairingStoreWithUUIDs: Error %{public}@");
  request.proxy->qlnCleanupPairingStoreWithUUIDs_withCompletion(
      keep, [index, reply = std::move(reply)](const platform::ErrorRef& error) {
        // Recorded whatever the outcome: a failed cleanup is not retried this boot.
        store(kCleanupIndexKey, platform::Value(uint64_t{index + 1}));
        // Runs after the index is stored, so even a reply that comes after the timeout marks the
        // cleanup as done. If no reply comes at all, nothing is stored and the next call asks
        // again.
        reply(error);
      });
}

void VKRootCommander::quarantineDataWithStoreUUID_services_queue_completion(
    const platform::UUID& pairingID, const Services& services, platform::DispatchQueueRef queue,
    ErrorCompletion completion) {
  // The token is owned by the pending request, so it outlives this method and is let go at the
  // first answer or failure.
  auto token = VKOSTransaction::transactionWithName("quarantining");
  auto request =
      requestWithErrorHandler("quarantining data", std::move(token), failsAsCannotConnect(queue, completion));
  // Without a queue the completion runs directly on whichever thread brings the reply, or on the
  // shared queue after a timeout.
  request.proxy->qlnQuarantineDataWithStoreUUID_services_completion(
      pairingID, services,
      deliversReply(request.answer, queue, completion, "qlnQuarantineDataWithStoreUUID: Error %{public}@"));
}

void VKRootCommander::unquarantineDataWithStoreUUID_services_queue_completion(
    const platform::UUID& pairingID, const Services& services, platform::DispatchQueueRef queue,
    ErrorCompletion completion) {
  auto token = VKOSTransaction::transactionWithName("unquarantining");
  auto request =
      requestWithErrorHandler("unquarantining data", std::move(token), failsAsCannotConnect(queue, completion));
  // Settles like quarantining: a helper error is logged with this format and then handed on
  // unchanged.
  request.proxy->qlnUnquarantineDataWithStoreUUID_services_completion(
      pairingID, services,
      deliversReply(request.answer, queue, completion, "qlnUnquarantineDataWithStoreUUID: Error %{public}@"));
}

void VKRootCommander::deleteQuarantinedDataWithStoreUUID_queue_completion(
    const platform::UUID& pairingID, platform::DispatchQueueRef queue,
    std::function<void()> completion) {
  auto token = VKOSTransaction::transactionWithName("deletingQ");
  // This completion takes no error, so the caller gets the same call after a failure as after a
  // success; the difference shows in the log alone.
  auto request = requestWithErrorHandler("deleting quarantined data", std::move(token), [queue, completion] {
    logCannotConnect();
    deliver(queue, completion);
  });
  request.proxy->qlnDeleteQuarantinedDataWithStoreUUID_completion(
      pairingID, [answer = request.answer, queue, completion] {
        // The completion is passed on as it is, since deliver ignores an empty one.
        if (answer()) deliver(queue, completion);
      });
}

void VKRootCommander::checkIfFlaggedForRecoveryWithQueue_completion(
    platform::DispatchQueueRef queue,
    std::function<void(bool flagged, const platform::ErrorRef&)> completion) {
  // Unlike the quarantine requests, a completion without a queue goes to the main queue. The main
  // queue is not looked up when there is no completion to run.
  if (completion && !queue) queue = platform::DispatchQueue::main();
  auto token = VKOSTransaction::transactionWithName("checkingRecoveryBootarg");
  auto request = requestWithErrorHandler("checking recovery bootarg", std::move(token), [queue, completion] {
    logCannotConnect();
    deliver(queue, [completion] {
      // On failure the flag is reported as false together with an error, so a caller must check
      // the error before trusting the flag.
      if (completion) completion(false, cannotConnectError());
    });
  });
  request.proxy->qlnCheckIfFlaggedForRecoveryWithCompletion(
      [answer = request.answer, queue, completion](bool flagged, const platform::ErrorRef& error) {
        if (!answer()) return;
        deliver(queue, [completion, flagged, error] {
          if (completion) completion(flagged, error);
        });
      });
}

void VKRootCommander::clearRecoveryFlagWithQueue_completion(platform::DispatchQueueRef queue,
                                                            ErrorCompletion completion) {
  // The queue is settled before the handlers below copy it, so reply and failure are delivered to
  // the same place.
  if (completion && !queue) queue = platform::DispatchQueue::main();
  auto token = VKOSTransaction::transactionWithName("clearingRecoveryBootarg");
  auto request = requestWithErrorHandler("clearing recovery bootarg", std::move(token),
                                         failsAsCannotConnect(queue, completion, cannotConnectError()));
  // The helper's error, or none on success, reaches the completion unchanged; it is not logged
  // here.
  request.proxy->qlnClearRecoveryFlagWithCompletion(deliversReply(request.answer, queue, completion));
}
