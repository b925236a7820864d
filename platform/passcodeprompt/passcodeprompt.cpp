/*
 * Chooses who makes a passcode prompt: the installed factory if there is one, otherwise a fallback
 * whose show fails with kErrorUnavailable on a private queue. The slot is read at each creation,
 * so changing the factory affects later prompts and not those already made.
 */
#include "platform/passcodeprompt/passcodeprompt.h"

#include <memory>
#include <utility>

#include "platform/dispatch/queue.h"

namespace platform::passcodeprompt {
namespace {

class UnavailablePrompt : public PasscodePrompt {
 public:
  void showWithSettings_failureHandler(const PasscodePromptSettings&, FailureHandler failure) override {
    if (!failure) return;
    static auto queue = DispatchQueue::create("com.orvix.passcodeprompt.default");
    queue->async([failure] {
      failure(Error::withDescription(kErrorDomain, kErrorUnavailable, "The passcode prompt is not available"));
    });
  }
  void cancel() override {}
};

}  // namespace

Slot<PasscodePrompt::Factory>& PasscodePrompt::slot() {
  static Slot<Factory> slot("PasscodePrompt", nullptr);
  return slot;
}

std::shared_ptr<PasscodePrompt> PasscodePrompt::create(std::weak_ptr<PasscodePromptDelegate> delegate) {
  auto factory = slot().get();
  // The pointer may be null or may hold an empty function, and calling an empty std::function
  // throws.
  if (factory && *factory) return (*factory)(std::move(delegate));
  return std::make_shared<UnavailablePrompt>();
}

PasscodePrompt::Factory PasscodePrompt::install(Factory factory) {
  // An empty factory is stored as a null pointer, which is what brings the default back.
  auto previous = slot().install(factory ? std::make_shared<Factory>(std::move(factory)) : nullptr);
  return previous ? *previous : Factory();
}

}  // namespace platform::passcodeprompt
