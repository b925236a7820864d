#pragma once

// A scriptable passcode prompt service: while it lives, prompts are made here. The test
// plays the user on the shown prompt (enters a passcode, dismisses it, or has an
// alphanumeric passcode) or makes the next show fail. Callbacks run on the simulation's
// own queue.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/passcodeprompt/passcodeprompt.h"

namespace platform::passcodeprompt::sim {

class SimulatedPasscodePrompts {
 public:
  SimulatedPasscodePrompts();
  ~SimulatedPasscodePrompts();
  SimulatedPasscodePrompts(const SimulatedPasscodePrompts&) = delete;
  SimulatedPasscodePrompts& operator=(const SimulatedPasscodePrompts&) = delete;

  void failNextShow(ErrorRef error);
  // Prompts shown and neither cancelled nor answered.
  size_t shownCount() const;
  size_t showCalls() const;
  size_t cancelCalls() const;
  bool lastShownWasDismissable() const;
  // The user at the newest shown prompt; false when none is shown.
  bool enterPasscode(const std::string& passcode);
  bool dismiss();
  bool bailForAlphanumericPasscode();

  // The user's answer given ahead: to the newest shown prompt at once or, when none is
  // shown, to the next one shown. Once; an empty one withdraws it (the prompt stays up).
  struct ScriptedAnswer {
    enum class Kind { kPasscode, kDismiss, kAlphanumeric };
    Kind kind = Kind::kDismiss;
    std::string passcode;
  };
  void scriptAnswer(std::optional<ScriptedAnswer> answer);
  bool hasScriptedAnswer() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Slot<PasscodePrompt::Factory>::Override> override_;
};

}  // namespace platform::passcodeprompt::sim
