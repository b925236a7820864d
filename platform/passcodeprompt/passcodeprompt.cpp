#include "platform/passcodeprompt/passcodeprompt.h"

#include <mutex>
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

std::mutex& mutex() {
  static std::mutex m;
  return m;
}
PasscodePrompt::Factory& installed() {
  static PasscodePrompt::Factory factory;
  return factory;
}

}  // namespace

std::shared_ptr<PasscodePrompt> PasscodePrompt::create(std::weak_ptr<PasscodePromptDelegate> delegate) {
  Factory factory;
  {
    std::lock_guard lock(mutex());
    factory = installed();
  }
  if (factory) return factory(std::move(delegate));
  return std::make_shared<UnavailablePrompt>();
}

PasscodePrompt::Factory PasscodePrompt::installFactory(Factory factory) {
  std::lock_guard lock(mutex());
  return std::exchange(installed(), std::move(factory));
}

}  // namespace platform::passcodeprompt
