#include "platform/pairedsync/pairedsync.h"

#include <mutex>

namespace platform::pairedsync {
namespace {

class IdleObserver : public SessionStateObserver {
 public:
  SessionState currentState() const override { return {}; }
  void addObserver(std::weak_ptr<SessionStateObserverDelegate>) override {}
  void removeObserver(const SessionStateObserverDelegate*) override {}
};

std::mutex& observerMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<SessionStateObserver>& installed() {
  static std::shared_ptr<SessionStateObserver> observer;
  return observer;
}

}  // namespace

std::shared_ptr<SessionStateObserver> SessionStateObserver::sharedObserver() {
  std::lock_guard lock(observerMutex());
  if (!installed()) installed() = std::make_shared<IdleObserver>();
  return installed();
}

std::shared_ptr<SessionStateObserver> SessionStateObserver::install(
    std::shared_ptr<SessionStateObserver> observer) {
  std::lock_guard lock(observerMutex());
  auto previous = installed();
  installed() = std::move(observer);
  return previous;
}

}  // namespace platform::pairedsync
