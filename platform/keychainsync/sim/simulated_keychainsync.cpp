/*
 * Implements the scripted sync service as a backend shared between the test, which sets answers
 * and holds, and the code under test, which queries through the slot. One mutex guards all of the
 * backend's state. A request is recorded first, then either parked in a pending list or dispatched
 * to the caller's queue; releasing a list sends its entries through the same dispatch helpers.
 */
#include "platform/keychainsync/sim/simulated_keychainsync.h"

#include <mutex>
#include <utility>

#include "platform/notify/notify.h"

namespace platform::keychainsync::sim {

class SimulatedKeychainSync::Backend : public KeychainSync {
 public:
  struct Answer {
    ViewMembership membership = ViewMembership::NotMember;
    // Set only together with Unknown, since setMembership() forces that membership when there is
    // an error.
    ErrorRef error;
  };
  struct PendingQuery {
    std::string view;
    DispatchQueueRef queue;
    MembershipReply reply;
  };
  struct PendingBackup {
    DispatchQueueRef queue;
    BackupCompletion completion;
  };

  void queryViewMembership(const std::string& view, DispatchQueueRef queue, MembershipReply reply) override {
    std::lock_guard lock(mutex);
    // Recorded before the hold is looked at, so queries() also lists held queries and those
    // without a queue or reply.
    queries.push_back(view);
    PendingQuery query{view, std::move(queue), std::move(reply)};
    if (holdQueries) {
      pendingQueries.push_back(std::move(query));
    } else {
      answerLocked(std::move(query));
    }
  }

  void performSecureBackup(DispatchQueueRef queue, BackupCompletion completion) override {
    std::lock_guard lock(mutex);
    ++backups;
    PendingBackup backup{std::move(queue), std::move(completion)};
    if (holdBackups) {
      pendingBackups.push_back(std::move(backup));
    } else {
      completeLocked(std::move(backup));
    }
  }

  // Call with the mutex held. The answer is looked up here and not when the query arrives, which
  // is why a held query sees changes made before its release. A view that was never set gets the
  // default, NotMember without an error.
  void answerLocked(PendingQuery query) {
    if (!query.queue || !query.reply) return;
    Answer answer;
    if (auto it = answers.find(query.view); it != answers.end()) answer = it->second;
    // The block carries its own copy of the answer, so it needs no lock and a later
    // setMembership() does not alter a reply already queued.
    query.queue->async([reply = std::move(query.reply), answer] { reply(answer.membership, answer.error); });
  }

  // Call with the mutex held. The error is taken at this point, so a held backup fails or succeeds
  // by the error set at release.
  void completeLocked(PendingBackup backup) {
    if (!backup.queue || !backup.completion) return;
    backup.queue->async([completion = std::move(backup.completion), error = backupError] { completion(error); });
  }

  mutable std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::vector<std::string> queries;
  bool holdQueries = false;
  std::vector<PendingQuery> pendingQueries;
  size_t backups = 0;
  ErrorRef backupError;
  bool holdBackups = false;
  std::vector<PendingBackup> pendingBackups;
};

SimulatedKeychainSync::SimulatedKeychainSync() : backend_(std::make_shared<Backend>()) {}

void SimulatedKeychainSync::setMembership(const std::string& view, ViewMembership membership, ErrorRef error) {
  if (error) membership = ViewMembership::Unknown;
  bool changed;
  {
    std::lock_guard lock(backend_->mutex);
    // Creates a default entry for a new view, so setting a fresh view to NotMember without an
    // error counts as no change and posts nothing.
    auto& answer = backend_->answers[view];
    changed = answer.membership != membership || answer.error != error;
    answer = {membership, std::move(error)};
  }
  // Posted after the lock is released: the mutex is not recursive, and an observer may well query
  // the service again.
  if (changed) platform::notify::post(kViewMembershipChangedNotification);
}

std::vector<std::string> SimulatedKeychainSync::queries() const { return backend_.read(&Backend::queries); }
// Changes only what happens to later queries. Turning the hold off leaves those already parked
// until releaseQueries(), which in turn leaves the hold as it is.
void SimulatedKeychainSync::setHoldQueries(bool hold) { backend_.set(&Backend::holdQueries, hold); }
size_t SimulatedKeychainSync::pendingQueries() const {
  std::lock_guard lock(backend_->mutex);
  return backend_->pendingQueries.size();
}
void SimulatedKeychainSync::releaseQueries() {
  std::lock_guard lock(backend_->mutex);
  // Takes the whole list and leaves an empty one, so a second release does not answer the same
  // query twice.
  auto pending = std::exchange(backend_->pendingQueries, {});
  for (auto& query : pending) backend_->answerLocked(std::move(query));
}

size_t SimulatedKeychainSync::backupCount() const { return backend_.read(&Backend::backups); }
void SimulatedKeychainSync::setBackupError(ErrorRef error) {
  backend_.set(&Backend::backupError, std::move(error));
}
void SimulatedKeychainSync::setHoldBackups(bool hold) { backend_.set(&Backend::holdBackups, hold); }
size_t SimulatedKeychainSync::pendingBackups() const {
  std::lock_guard lock(backend_->mutex);
  return backend_->pendingBackups.size();
}
void SimulatedKeychainSync::releaseBackups() {
  std::lock_guard lock(backend_->mutex);
  auto pending = std::exchange(backend_->pendingBackups, {});
  for (auto& backup : pending) backend_->completeLocked(std::move(backup));
}

}  // namespace platform::keychainsync::sim
