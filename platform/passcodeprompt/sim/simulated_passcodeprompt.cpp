/*
 * Plays both the passcode prompt service and its user. The constructor installs a factory whose
 * prompts share one State with the controlling object. Showing a prompt fails with a preset error,
 * consumes an answer scripted ahead, or puts the prompt on a list of shown ones. A user action
 * takes the newest live prompt off that list and posts the matching delegate call to the
 * simulation's queue. The State mutex guards this bookkeeping and is released before an answer is
 * posted.
 */
#include "platform/passcodeprompt/sim/simulated_passcodeprompt.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "platform/runtime/locked.h"

namespace platform::passcodeprompt::sim {

class SimPrompt;

// Shared ownership lets a prompt that outlives the controlling object still use the mutex and the
// queue.
struct SimulatedPasscodePrompts::State {
  std::mutex mutex;
  DispatchQueueRef queue = DispatchQueue::create("com.orvix.passcodeprompt.sim");
  ErrorRef failNext;
  // In order of showing, newest last. Entries are weak, so a prompt dropped by its owner no longer
  // counts as shown.
  std::vector<std::weak_ptr<SimPrompt>> shown;
  size_t showCalls = 0, cancelCalls = 0;
  bool lastDismissable = false;
  std::optional<SimulatedPasscodePrompts::ScriptedAnswer> scripted;
};

namespace {
// A passcode leaves no copy behind in freed memory.
void wipe(std::optional<SimulatedPasscodePrompts::ScriptedAnswer>& answer) {
  if (answer) std::fill(answer->passcode.begin(), answer->passcode.end(), '\0');
  answer.reset();
}
}  // namespace

class SimPrompt : public PasscodePrompt, public std::enable_shared_from_this<SimPrompt> {
 public:
  SimPrompt(std::weak_ptr<PasscodePromptDelegate> delegate, std::shared_ptr<SimulatedPasscodePrompts::State> state)
      : delegate_(std::move(delegate)), state_(std::move(state)) {}

  void showWithSettings_failureHandler(const PasscodePromptSettings& settings, FailureHandler failure) override {
    ErrorRef error;
    std::optional<SimulatedPasscodePrompts::ScriptedAnswer> scripted;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->showCalls;
      state_->lastDismissable = settings.dismissable;
      // The exchange clears the preset error, so it fails a single show. A scripted answer is left
      // in place then and goes to the next show that succeeds.
      error = std::exchange(state_->failNext, nullptr);
      if (!error && state_->scripted) {
        scripted = state_->scripted;
        // Consumed under the same lock that read it, so two prompts shown at once cannot both get
        // the answer.
        wipe(state_->scripted);
      } else if (!error) {
        // Only a prompt still waiting for its user is listed. One answered by the script stays
        // out, so it cannot be answered again from the list.
        state_->shown.push_back(weak_from_this());
      }
    }
    if (error && failure) state_->queue->async([failure, error] { failure(error); });
    if (scripted) {
      deliverAnswer(*scripted);
      wipe(scripted);
    }
  }
  void deliverAnswer(const SimulatedPasscodePrompts::ScriptedAnswer& answer) {
    using Kind = SimulatedPasscodePrompts::ScriptedAnswer::Kind;
    switch (answer.kind) {
      case Kind::kPasscode:
        // The block owns a copy of the passcode, because the caller wipes its own before the queue
        // may have run.
        deliver([passcode = answer.passcode](PasscodePromptDelegate& d, const std::shared_ptr<PasscodePrompt>& p) {
          d.passcodePrompt_didProvidePasscode(p, passcode);
        });
        return;
      case Kind::kDismiss:
        deliver([](PasscodePromptDelegate& d, const std::shared_ptr<PasscodePrompt>& p) { d.passcodePromptWasDismissed(p); });
        return;
      case Kind::kAlphanumeric:
        deliver([](PasscodePromptDelegate& d, const std::shared_ptr<PasscodePrompt>& p) {
          d.passcodePromptDidBailForUserHasAlphanumericPasscode(p);
        });
        return;
    }
  }
  void cancel() override {
    std::lock_guard lock(state_->mutex);
    ++state_->cancelCalls;
    // Once off the list, this prompt is passed over by user actions, which go to the next older
    // one.
    removeLocked();
  }
  // Runs the user's action once, on the simulation's queue.
  void deliver(std::function<void(PasscodePromptDelegate&, const std::shared_ptr<PasscodePrompt>&)> action) {
    // The strong reference keeps the prompt alive until the block has run. It requires the prompt
    // to be owned by a shared_ptr, as the factory ensures. If the delegate is gone by then, the
    // action is dropped.
    auto self = shared_from_this();
    state_->queue->async([self, action] {
      if (auto delegate = self->delegate_.lock()) action(*delegate, self);
    });
  }
  // The caller must hold state_->mutex. Expired entries are cleared along with this prompt.
  void removeLocked() {
    std::erase_if(state_->shown, [this](const std::weak_ptr<SimPrompt>& p) {
      auto locked = p.lock();
      return !locked || locked.get() == this;
    });
  }

 private:
  std::weak_ptr<PasscodePromptDelegate> delegate_;
  std::shared_ptr<SimulatedPasscodePrompts::State> state_;
};

namespace {
// The caller must hold state.mutex. Taking a prompt also removes it, so one showing gets one
// answer. With a live A and then an expired B in the list, B is discarded, A is returned and the
// list ends empty.
std::shared_ptr<SimPrompt> takeNewestLocked(SimulatedPasscodePrompts::State& state) {
  while (!state.shown.empty()) {
    auto prompt = state.shown.back().lock();
    state.shown.pop_back();
    if (prompt) return prompt;
  }
  return nullptr;
}
std::shared_ptr<SimPrompt> takeNewest(SimulatedPasscodePrompts::State& state) {
  std::lock_guard lock(state.mutex);
  return takeNewestLocked(state);
}
}  // namespace

SimulatedPasscodePrompts::SimulatedPasscodePrompts() : state_(std::make_shared<State>()) {
  // The factory captures the shared state and not this, so it does not depend on the controlling
  // object's address or lifetime.
  auto state = state_;
  auto factory = std::make_shared<PasscodePrompt::Factory>([state](std::weak_ptr<PasscodePromptDelegate> delegate) {
    return std::make_shared<SimPrompt>(std::move(delegate), state);
  });
  override_ = std::make_unique<Slot<PasscodePrompt::Factory>::Override>(PasscodePrompt::slot(), std::move(factory));
}

SimulatedPasscodePrompts::~SimulatedPasscodePrompts() = default;

void SimulatedPasscodePrompts::failNextShow(ErrorRef error) {
  setLocked(*state_, &State::failNext, std::move(error));
}

size_t SimulatedPasscodePrompts::shownCount() const {
  std::lock_guard lock(state_->mutex);
  size_t n = 0;
  for (const auto& p : state_->shown) n += p.expired() ? 0 : 1;
  return n;
}
size_t SimulatedPasscodePrompts::showCalls() const { return readLocked(*state_, &State::showCalls); }
size_t SimulatedPasscodePrompts::cancelCalls() const { return readLocked(*state_, &State::cancelCalls); }
bool SimulatedPasscodePrompts::lastShownWasDismissable() const {
  return readLocked(*state_, &State::lastDismissable);
}

bool SimulatedPasscodePrompts::enterPasscode(const std::string& passcode) {
  auto prompt = takeNewest(*state_);
  // False means no live prompt was listed. True means the callback was queued, not that a delegate
  // received it.
  if (!prompt) return false;
  prompt->deliver([passcode](PasscodePromptDelegate& d, const std::shared_ptr<PasscodePrompt>& p) {
    d.passcodePrompt_didProvidePasscode(p, passcode);
  });
  return true;
}
bool SimulatedPasscodePrompts::dismiss() {
  auto prompt = takeNewest(*state_);
  if (!prompt) return false;
  prompt->deliver([](PasscodePromptDelegate& d, const std::shared_ptr<PasscodePrompt>& p) { d.passcodePromptWasDismissed(p); });
  return true;
}
bool SimulatedPasscodePrompts::bailForAlphanumericPasscode() {
  auto prompt = takeNewest(*state_);
  if (!prompt) return false;
  prompt->deliver([](PasscodePromptDelegate& d, const std::shared_ptr<PasscodePrompt>& p) {
    d.passcodePromptDidBailForUserHasAlphanumericPasscode(p);
  });
  return true;
}

void SimulatedPasscodePrompts::scriptAnswer(std::optional<ScriptedAnswer> answer) {
  std::shared_ptr<SimPrompt> prompt;
  {
    // One lock for the look and the keeping, so a prompt shown meanwhile still gets it.
    std::lock_guard lock(state_->mutex);
    // A new script replaces the old one. An empty one ends here, before a shown prompt is taken
    // off the list.
    wipe(state_->scripted);
    if (!answer) return;
    prompt = takeNewestLocked(*state_);
    // Kept only when no live prompt could take it, so the answer is used once.
    if (!prompt) state_->scripted = answer;
  }
  if (prompt) prompt->deliverAnswer(*answer);
  wipe(answer);
}

bool SimulatedPasscodePrompts::hasScriptedAnswer() const {
  std::lock_guard lock(state_->mutex);
  return state_->scripted.has_value();
}

}  // namespace platform::passcodeprompt::sim
