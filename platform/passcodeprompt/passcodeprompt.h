#pragma once

// The watch's passcode prompt: a system sheet asking the user for the watch passcode.
// Callbacks reach the delegate asynchronously on the prompt service's own queue, never
// inside the call that caused them. The passcode handed over is never logged.

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"

namespace platform::passcodeprompt {

inline constexpr const char* kErrorDomain = "com.orvix.passcodeprompt";
inline constexpr int64_t kErrorUnavailable = 1;

class PasscodePrompt;

class PasscodePromptDelegate {
 public:
  virtual ~PasscodePromptDelegate() = default;
  virtual void passcodePrompt_didProvidePasscode(const std::shared_ptr<PasscodePrompt>& prompt,
                                                 const std::string& passcode) = 0;
  virtual void passcodePromptWasDismissed(const std::shared_ptr<PasscodePrompt>& prompt) = 0;
  virtual void passcodePromptDidBailForUserHasAlphanumericPasscode(const std::shared_ptr<PasscodePrompt>& prompt) = 0;
};

struct PasscodePromptSettings {
  bool dismissable = false;
};

class PasscodePrompt {
 public:
  using FailureHandler = std::function<void(const ErrorRef& error)>;
  using Factory = std::function<std::shared_ptr<PasscodePrompt>(std::weak_ptr<PasscodePromptDelegate>)>;

  virtual ~PasscodePrompt() = default;

  // A prompt of the installed backend, else of the default (a host without a passcode UI,
  // whose prompts fail to show with kErrorUnavailable). The delegate is held weakly.
  static std::shared_ptr<PasscodePrompt> create(std::weak_ptr<PasscodePromptDelegate> delegate);
  // Returns the factory it replaces; an empty one restores the default.
  static Factory install(Factory factory);
  static Slot<Factory>& slot();

  // The failure handler runs only when the prompt cannot be shown.
  virtual void showWithSettings_failureHandler(const PasscodePromptSettings& settings, FailureHandler failure) = 0;
  // Takes the prompt down; no delegate callback follows.
  virtual void cancel() = 0;
};

}  // namespace platform::passcodeprompt
