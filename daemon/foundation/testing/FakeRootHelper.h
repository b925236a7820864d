/*
 * Serves the root helper's operations over IPC with scripted answers. Both ways of serving lead to
 * accept(), which installs a request handler on the link; the handler records the request, applies
 * a scripted drop, and otherwise has dispatchRequest call the matching qln method, whose answer
 * leaves through later(). Scripts and records share one mutex, so tests may set and read them from
 * their own thread while requests arrive on the helper's queue. A script affects only requests
 * that arrive after it is set.
 */
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/foundation/VKLaunchDaemonQLNDaemonDelegate.h"
#include "daemon/foundation/VKRootCommander.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/ipc.h"
#include "platform/ipc/sim/local_service.h"
#include "platform/runtime/value.h"
#include "platform/time/clock.h"

// A stand-in for the privileged helper: answers the nine operations, records what it
// was asked, and can be scripted to fail, to answer late, to drop the link or to look
// like another user. Serve it in-process for tests (publishLocally) or on the real
// socket (listen) for running the daemon by hand.
class FakeRootHelper : public VKLaunchDaemonQLNDaemonDelegate,
                       public std::enable_shared_from_this<FakeRootHelper> {
 public:
  // The operation's wire name with the request body as it arrived, before dispatchRequest decodes
  // it.
  struct Call {
    std::string operation;
    platform::Value arguments;
  };

  // The only way to make a helper: the callbacks below depend on weak_from_this(), which yields
  // nothing unless a shared_ptr owns the object. make_shared cannot reach the private constructor,
  // hence the plain new.
  static std::shared_ptr<FakeRootHelper> create(
      platform::DispatchQueueRef queue = platform::DispatchQueue::create("fake.roothelper")) {
    return std::shared_ptr<FakeRootHelper>(new FakeRootHelper(std::move(queue)));
  }

  // --- serving ---

  void publishLocally(uid_t presentedUser = 0,
                      const std::string& serviceName = VKRootCommander::kServiceName) {
    // This object owns the service, so a strong capture in its callback would form a cycle and the
    // destructor would never run.
    auto weak = weak_from_this();
    // The pid is really this process's own, while the user is whatever the test presents; the
    // default of 0 looks like root.
    local_ = platform::ipc::sim::LocalService::publish(
        serviceName, platform::ipc::PeerCredentials{::getpid(), presentedUser, presentedUser},
        queue_, [weak](const platform::ipc::ServerConnectionRef& connection) {
          if (auto self = weak.lock()) self->accept(connection);
        });
  }
  void unpublish() {
    if (local_) local_->unpublish();
    local_.reset();
  }
  bool listen(const std::string& serviceName, platform::ErrorRef* error) {
    auto weak = weak_from_this();
    listener_ = platform::ipc::Listener::listen(
        serviceName, queue_,
        [weak](const platform::ipc::ServerConnectionRef& connection) {
          if (auto self = weak.lock()) self->accept(connection);
        },
        error);
    return listener_ != nullptr;
  }
  // Who may talk to a helper served on the socket; everyone when unset.
  void setAllowedClientUsers(std::set<uid_t> users) {
    // An empty set lifts the restriction again. Links already accepted are not checked anew.
    std::lock_guard lock(mutex_);
    allowedUsers_ = std::move(users);
  }

  // --- scripting ---

  void setError(const std::string& operation, platform::ErrorRef error) {
    std::lock_guard lock(mutex_);
    // The error stays in force for each later request of the operation until it is replaced; a
    // null one makes the operation succeed again.
    errors_[operation] = std::move(error);
  }
  void setReplyDelay(double seconds) {
    std::lock_guard lock(mutex_);
    delay_ = seconds;
  }
  // The next request of that operation closes the link instead of answering.
  void dropConnectionOnNext(const std::string& operation) {
    std::lock_guard lock(mutex_);
    // Being a set, it holds an operation once: asking twice before a request arrives still drops
    // only one.
    dropNext_.insert(operation);
  }
  // Called with each request as it arrives, on the helper's queue.
  void setRequestObserver(std::function<void(const Call&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }
  void setFlaggedForRecovery(bool flagged) {
    std::lock_guard lock(mutex_);
    flagged_ = flagged;
  }
  // Closes every open link.
  void dropAllConnections() {
    std::vector<platform::ipc::ServerConnectionRef> open;
    {
      std::lock_guard lock(mutex_);
      // The list is emptied under the lock but closed outside it, so close() never runs with the
      // mutex held.
      open.swap(connections_);
    }
    for (auto& c : open) c->close();
  }

  // --- inspection ---

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> operations() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) names.push_back(call.operation);
    return names;
  }
  size_t connectionCount() const {
    // Counts links ever accepted, so dropping them does not lower it and refused ones are not in
    // it.
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  bool flaggedForRecovery() const {
    std::lock_guard lock(mutex_);
    return flagged_;
  }
  const platform::DispatchQueueRef& queue() const { return queue_; }

  // --- the helper's operations ---

  void qlnEnableVeskDaemonsWithBool_withCompletion(bool enable, ErrorCompletion completion) override {
    // The flag has no effect here; tests find it among the recorded arguments.
    answerError(VKLaunchDaemonQLNDaemonWire::kEnable, std::move(completion));
  }
  void qlnDeletePairedStoreWithUUID_withCompletion(const platform::UUID&,
                                                   ErrorCompletion completion) override {
    answerError(VKLaunchDaemonQLNDaemonWire::kDeletePairedStore, std::move(completion));
  }
  void qlnCleanupPairingStoreWithUUIDs_withCompletion(const std::vector<platform::UUID>&,
                                                      ErrorCompletion completion) override {
    answerError(VKLaunchDaemonQLNDaemonWire::kCleanup, std::move(completion));
  }
  void qlnQuarantineDataWithStoreUUID_services_completion(const platform::UUID&, const Services&,
                                                          ErrorCompletion completion) override {
    answerError(VKLaunchDaemonQLNDaemonWire::kQuarantine, std::move(completion));
  }
  void qlnDeleteQuarantinedDataWithStoreUUID_completion(const platform::UUID&,
                                                        std::function<void()> completion) override {
    // This completion carries no error, so one scripted with setError is not looked up.
    later([completion] {
      if (completion) completion();
    });
  }
  void qlnUnquarantineDataWithStoreUUID_services_completion(const platform::UUID&, const Services&,
                                                            ErrorCompletion completion) override {
    answerError(VKLaunchDaemonQLNDaemonWire::kUnquarantine, std::move(completion));
  }
  void qlnGetBackupHashWithCompletion(
      std::function<void(const std::optional<platform::Data>&)> completion) override {
    later([completion] {
      // No backup hash is ever given, only the lack of one.
      if (completion) completion(std::nullopt);
    });
  }
  void qlnCheckIfFlaggedForRecoveryWithCompletion(
      std::function<void(bool, const platform::ErrorRef&)> completion) override {
    // Flag and error are read when the request arrives, so changing them during a reply delay does
    // not alter the pending answer.
    const bool flagged = flaggedForRecovery();
    const auto error = errorFor(VKLaunchDaemonQLNDaemonWire::kCheckRecovery);
    later([completion, flagged, error] {
      if (completion) completion(flagged, error);
    });
  }
  void qlnClearRecoveryFlagWithCompletion(ErrorCompletion completion) override {
    answerError(VKLaunchDaemonQLNDaemonWire::kClearRecovery, std::move(completion));
    // Locked only after answerError(), which takes the same non-recursive mutex itself.
    std::lock_guard lock(mutex_);
    flagged_ = false;
  }

 private:
  explicit FakeRootHelper(platform::DispatchQueueRef queue) : queue_(std::move(queue)) {}

 public:
  // Its clients see the links drop, as when a helper exits.
  ~FakeRootHelper() override {
    // Both sources of new links are shut before the open ones are closed.
    unpublish();
    if (listener_) listener_->cancel();
    dropAllConnections();
  }

 private:

  void accept(const platform::ipc::ServerConnectionRef& connection) {
    {
      std::lock_guard lock(mutex_);
      // A refused link is closed without being started, counted or listed.
      if (!allowedUsers_.empty() && !allowedUsers_.count(connection->peerCredentials().uid)) {
        connection->close();
        return;
      }
      ++accepted_;
      connections_.push_back(connection);
    }
    std::weak_ptr<FakeRootHelper> weak = weak_from_this();
    // The handler is stored in the connection, so holding the connection strongly there would keep
    // it alive through itself.
    std::weak_ptr<platform::ipc::ServerConnection> weakConnection = connection;
    connection->setRequestHandler([weak, weakConnection](const std::string& operation,
                                                         const platform::Value& body,
                                                         platform::ipc::ServerConnection::Reply reply) {
      auto self = weak.lock();
      if (!self) return;
      bool drop = false;
      std::function<void(const Call&)> observer;
      {
        // Recording comes before the observer runs, so an observer that reads calls() already
        // finds this request there. The observer is copied out and called unlocked, which lets it
        // use the helper's own methods without deadlock.
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(Call{operation, body});
        drop = self->dropNext_.erase(operation) > 0;
        observer = self->observer_;
      }
      if (observer) observer(Call{operation, body});
      // A dropped request stays in calls(), but its operation is not run and its reply is never
      // called.
      if (drop) {
        if (auto c = weakConnection.lock()) c->close();
        return;
      }
      // A request that dispatchRequest turns down is answered with an empty value, so its sender
      // is not left waiting.
      if (!VKLaunchDaemonQLNDaemonWire::dispatchRequest(*self, operation, body, reply)) {
        reply(platform::Value());
      }
    });
    // Started last, once the handler that is to receive the requests is in place.
    connection->start();
  }

  platform::ErrorRef errorFor(const std::string& operation) const {
    std::lock_guard lock(mutex_);
    auto it = errors_.find(operation);
    return it == errors_.end() ? nullptr : it->second;
  }
  void answerError(const std::string& operation, ErrorCompletion completion) {
    auto error = errorFor(operation);
    later([completion, error] {
      if (completion) completion(error);
    });
  }
  // Without a delay the block runs at once on the calling thread, before the qln method returns.
  // With a delay of 0.5 it is queued to run 500,000,000 ns later. The blocks passed in hold the
  // completion and its answer but not the helper.
  void later(platform::Block block) {
    double delay = 0;
    {
      std::lock_guard lock(mutex_);
      delay = delay_;
    }
    if (delay > 0) {
      queue_->after(platform::Clock::secondsToNanos(delay), std::move(block));
    } else {
      block();
    }
  }

  platform::DispatchQueueRef queue_;
  std::shared_ptr<platform::ipc::sim::LocalService> local_;
  std::shared_ptr<platform::ipc::Listener> listener_;
  // Guards the members from calls_ down to flagged_. The two serving handles above are used
  // without it, so publishing, listening and unpublishing need one thread at a time.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, platform::ErrorRef> errors_;
  std::set<std::string> dropNext_;
  std::set<uid_t> allowedUsers_;
  std::function<void(const Call&)> observer_;
  std::vector<platform::ipc::ServerConnectionRef> connections_;
  size_t accepted_ = 0;
  double delay_ = 0;
  bool flagged_ = false;
};
