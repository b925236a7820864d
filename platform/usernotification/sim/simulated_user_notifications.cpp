/*
 * Plays the notification screen in memory for tests. createAlert() lists an alert as showing,
 * createResponseSource() ties a callback and a queue to it, and respond() takes the alert down and
 * posts the callback to that queue. Both cancel() and respond() need the alert to be on the
 * showing list and remove it, so an alert can be ended just once. One mutex guards the lists and
 * counters inside the backend's methods, but a source's valid flag is atomic because invalidate()
 * runs without that mutex.
 */
#include "platform/usernotification/sim/simulated_user_notifications.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace platform::usernotification::sim {

namespace {
struct Source final : ResponseSource {
  void invalidate() override { valid = false; }
  std::atomic<bool> valid{true};
  std::weak_ptr<UserNotification> alert;
  DispatchQueueRef queue;
  ResponseCallback callback;
};
}  // namespace

class SimulatedUserNotificationCenter::Backend final : public UserNotificationCenter {
 public:
  UserNotificationRef createAlert(double timeout, AlertLevel level, const AlertContents& contents,
                                  int32_t* errorCode) override {
    std::lock_guard lock(mutex);
    if (failure != 0) {
      if (errorCode) *errorCode = failure;
      return nullptr;
    }
    if (errorCode) *errorCode = 0;
    // The counter is raised first, so the first alert gets 1; a failed creation uses up no number.
    auto alert = std::make_shared<UserNotification>(++next, contents, level, timeout);
    created.push_back(alert);
    showing.push_back(alert);
    return alert;
  }
  ResponseSourceRef createResponseSource(const UserNotificationRef& alert, DispatchQueueRef queue,
                                         ResponseCallback callback) override {
    auto source = std::make_shared<Source>();
    source->alert = alert;
    source->queue = std::move(queue);
    source->callback = std::move(callback);
    std::lock_guard lock(mutex);
    sources.push_back(source);
    return source;
  }
  void cancel(const UserNotificationRef& alert) override {
    std::lock_guard lock(mutex);
    auto it = std::find(showing.begin(), showing.end(), alert);
    // Null, an answered alert and a second cancel all end here and are not counted.
    if (it == showing.end()) return;
    showing.erase(it);
    ++cancellations;
  }

  bool respond(const UserNotificationRef& alert, uint64_t flags) {
    std::shared_ptr<Source> source;
    {
      std::lock_guard lock(mutex);
      auto it = std::find(showing.begin(), showing.end(), alert);
      if (it == showing.end()) return false;
      for (const auto& s : sources) {
        // There is no break, so with several live sources the one created last gets the answer.
        if (s->valid && s->alert.lock() == alert && s->queue && s->callback) source = s;
      }
      if (!source) return false;
      // Answered: the alert leaves the screen by itself.
      showing.erase(it);
    }
    source->queue->async([source, alert, flags] {
      // Checked again here, because the source may be invalidated after respond() returned true
      // but before this block runs.
      if (source->valid) source->callback(alert, flags);
    });
    return true;
  }

  mutable std::mutex mutex;
  std::vector<UserNotificationRef> created, showing;
  std::vector<std::shared_ptr<Source>> sources;
  size_t cancellations = 0;
  int32_t failure = 0;
  uint64_t next = 0;
};

SimulatedUserNotificationCenter::SimulatedUserNotificationCenter() : backend_(std::make_shared<Backend>()) {}

std::vector<UserNotificationRef> SimulatedUserNotificationCenter::showing() const {
  return backend_.read(&Backend::showing);
}

std::vector<UserNotificationRef> SimulatedUserNotificationCenter::created() const {
  return backend_.read(&Backend::created);
}

size_t SimulatedUserNotificationCenter::cancellationCount() const {
  return backend_.read(&Backend::cancellations);
}

void SimulatedUserNotificationCenter::setCreationFailure(int32_t errorCode) {
  backend_.set(&Backend::failure, errorCode);
}

bool SimulatedUserNotificationCenter::respond(const UserNotificationRef& alert, uint64_t responseFlags) {
  return backend_->respond(alert, responseFlags);
}

}  // namespace platform::usernotification::sim
