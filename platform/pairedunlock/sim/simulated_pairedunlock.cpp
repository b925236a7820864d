/*
 * Plays the paired-unlock manager with results that a test sets beforehand. Each request is
 * recorded and its result fixed under mutex_, then handed to answer(), which posts it to the
 * caller's queue or stores it while answers are held. Installation keeps an override in a
 * function-local static, and dropping that override ends it.
 */
#include "platform/pairedunlock/sim/simulated_pairedunlock.h"

namespace platform::pairedunlock::sim {

namespace {
// The override in force between install() and uninstall(), so that uninstall() puts back
// what install() replaced rather than the default.
std::unique_ptr<Slot<PairedUnlockManager>::Override>& installedOverride() {
  static std::unique_ptr<Slot<PairedUnlockManager>::Override> override;
  return override;
}
}  // namespace

std::shared_ptr<SimulatedPairedUnlock> SimulatedPairedUnlock::install() {
  auto sim = std::make_shared<SimulatedPairedUnlock>();
  // The old override must go before the new one is built. Otherwise the new one would take the
  // earlier simulation as the manager it replaced, and uninstall() would bring that back.
  installedOverride().reset();
  installedOverride() = std::make_unique<Slot<PairedUnlockManager>::Override>(PairedUnlockManager::slot(), sim);
  return sim;
}

void SimulatedPairedUnlock::uninstall() { installedOverride().reset(); }

void SimulatedPairedUnlock::setEnabled(bool enabled, ErrorRef error) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  enabledError_ = std::move(error);
}

// A null error makes later enable requests succeed.
void SimulatedPairedUnlock::setEnableError(ErrorRef error) {
  std::lock_guard lock(mutex_);
  enableError_ = std::move(error);
}

// Turning holding off does not send the answers already stored; they wait for releaseAnswers().
void SimulatedPairedUnlock::holdAnswers(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

void SimulatedPairedUnlock::releaseAnswers() {
  std::vector<std::pair<DispatchQueueRef, std::function<void()>>> held;
  {
    std::lock_guard lock(mutex_);
    // The swap empties held_ under the lock, so each answer is sent once and the posting below
    // runs unlocked. hold_ is unchanged, so later requests may still be held.
    held.swap(held_);
  }
  for (auto& [queue, block] : held) queue->async(std::move(block));
}

std::vector<SimulatedPairedUnlock::Request> SimulatedPairedUnlock::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SimulatedPairedUnlock::answer(DispatchQueueRef queue, std::function<void()> block) {
  // The request has been recorded by now, but without a queue it gets no answer.
  if (!queue) return;
  {
    std::lock_guard lock(mutex_);
    if (hold_) {
      held_.emplace_back(std::move(queue), std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

void SimulatedPairedUnlock::isPairedUnlockEnabledWithDefaultPairedDevice(DispatchQueueRef queue,
                                                                         EnabledCompletion completion) {
  bool enabled;
  ErrorRef error;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({"isEnabled", std::nullopt, {}});
    // The result is copied when the request arrives, so calling setEnabled() while the answer is
    // held does not alter it.
    enabled = enabled_;
    error = enabledError_;
  }
  answer(std::move(queue), [completion, enabled, error] {
    if (completion) completion(enabled, error);
  });
}

void SimulatedPairedUnlock::enablePairedUnlockWithDefaultPairedDevice_key_passcode(const std::optional<Data>& key,
                                                                                   const std::string& passcode,
                                                                                   DispatchQueueRef queue,
                                                                                   Completion completion) {
  ErrorRef error;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({"enable", key, passcode});
    error = enableError_;
    // Success takes effect at once, even if the answer is held: an isEnabled request made before
    // the release already reads true.
    if (!error) enabled_ = true;
  }
  answer(std::move(queue), [completion, error] {
    if (completion) completion(error);
  });
}

}  // namespace platform::pairedunlock::sim
