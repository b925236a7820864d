#include "platform/applicationstate/applicationstate.h"

#include <mutex>

namespace platform::applicationstate {
namespace {

class NoApplications : public ApplicationStateService {
 public:
  void applicationInfoForBundleIdentifier(const std::string&, DispatchQueueRef queue, Completion completion) override {
    if (!queue) return;
    queue->async([completion] {
      if (completion) completion(std::nullopt);
    });
  }
};

std::mutex& serviceMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ApplicationStateService>& installed() {
  static std::shared_ptr<ApplicationStateService> service;
  return service;
}

}  // namespace

std::shared_ptr<ApplicationStateService> ApplicationStateService::shared() {
  std::lock_guard lock(serviceMutex());
  if (!installed()) installed() = std::make_shared<NoApplications>();
  return installed();
}

std::shared_ptr<ApplicationStateService> ApplicationStateService::install(
    std::shared_ptr<ApplicationStateService> service) {
  std::lock_guard lock(serviceMutex());
  auto previous = installed();
  installed() = std::move(service);
  return previous;
}

}  // namespace platform::applicationstate
