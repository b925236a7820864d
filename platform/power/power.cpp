/*
 * Keeps power assertions in process memory and logs what is done with them. One RecordingService
 * serves both as the slot's default and as the target of the testing functions, so those see what
 * callers did through the default. Creation logs the name, checks the arguments, assigns an
 * identifier and, for a positive timeout, schedules a release. That timer and the holder use the
 * same release(): whichever comes first removes the entry, and the other gets kReturnNotFound.
 */
#include "platform/power/power.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/time/clock.h"

namespace platform::power {
namespace {

class RecordingService : public PowerAssertionService,
                         public std::enable_shared_from_this<RecordingService> {
 public:
  int32_t createWithName(AssertionType type, const std::string& name, double timeoutSeconds,
                         TimeoutAction action, AssertionID* outIdentifier) override {
    if (!outIdentifier) return kReturnBadArgument;
    *outIdentifier = kNullAssertionID;
    AssertionID identifier = kNullAssertionID;
    {
      std::lock_guard lock(mutex_);
      // Logged before the checks, so rejected names appear too.
      requests_.push_back(name);
      // The negated comparison also rejects NaN, which a plain test for less than zero would let
      // through.
      if (name.empty() || !(timeoutSeconds >= 0)) return kReturnBadArgument;
      if (failCreation_) return kReturnError;
      // Skips the null identifier on wrap-around: after 4294967295 the increment gives 0, and the
      // second one gives 1.
      if (++nextIdentifier_ == kNullAssertionID) ++nextIdentifier_;
      identifier = nextIdentifier_;
      live_.push_back(AssertionInfo{identifier, type, name, timeoutSeconds, action});
      events_.push_back("create " + name + " -> " + std::to_string(identifier));
    }
    // A timeout of 0 schedules nothing, so that assertion lives until it is released or reset.
    if (timeoutSeconds > 0) {
      std::weak_ptr<RecordingService> weak = weak_from_this();
      timeoutQueue()->after(Clock::secondsToNanos(timeoutSeconds), [weak, identifier] {
        // The timer holds the service weakly and does not extend its life.
        if (auto self = weak.lock()) self->release(identifier);
      });
    }
    *outIdentifier = identifier;
    return kReturnSuccess;
  }

  int32_t release(AssertionID identifier) override {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(live_.begin(), live_.end(),
                           [&](const AssertionInfo& a) { return a.identifier == identifier; });
    if (it == live_.end()) return kReturnNotFound;
    live_.erase(it);
    events_.push_back("release " + std::to_string(identifier));
    return kReturnSuccess;
  }

  std::vector<AssertionInfo> liveAssertions() const override {
    std::lock_guard lock(mutex_);
    return live_;
  }

  void setCreationFailure(bool fail) {
    std::lock_guard lock(mutex_);
    failCreation_ = fail;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // nextIdentifier_ keeps counting, so a timer left from before the reset finds no match instead
  // of releasing a newer assertion. Clearing logs no release events.
  void reset() {
    std::lock_guard lock(mutex_);
    live_.clear();
    events_.clear();
    requests_.clear();
    failCreation_ = false;
  }

 private:
  static const DispatchQueueRef& timeoutQueue() {
    // Allocated and never deleted, so the queue stays usable while other statics are destroyed at
    // exit.
    static const DispatchQueueRef* q =
        new DispatchQueueRef(DispatchQueue::create("platform.power.timeouts"));
    return *q;
  }

  mutable std::mutex mutex_;
  AssertionID nextIdentifier_ = kNullAssertionID;
  std::vector<AssertionInfo> live_;
  std::vector<std::string> requests_;
  std::vector<std::string> events_;
  bool failCreation_ = false;
};

const std::shared_ptr<RecordingService>& recording() {
  static const auto* s = new std::shared_ptr<RecordingService>(std::make_shared<RecordingService>());
  return *s;
}

}  // namespace

Slot<PowerAssertionService>& PowerAssertionService::slot() {
  static Slot<PowerAssertionService> slot("PowerAssertionService",
                                          [] { return std::shared_ptr<PowerAssertionService>(recording()); });
  return slot;
}

namespace testing {
void setCreationFailure(bool fail) { recording()->setCreationFailure(fail); }
std::vector<std::string> creationRequests() { return recording()->requests(); }
std::vector<std::string> events() { return recording()->events(); }
void reset() { recording()->reset(); }
}  // namespace testing

}  // namespace platform::power
