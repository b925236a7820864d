/*
 * Supplies the default session observer through the slot: it reports a fixed state and ignores
 * delegates, since there is no change to tell them about.
 */
#include "platform/pairedsync/pairedsync.h"

#include <mutex>

namespace platform::pairedsync {
namespace {

class IdleObserver : public SessionStateObserver {
 public:
  // The default values: idle, no active labels, initial type.
  SessionState currentState() const override { return {}; }
  void addObserver(std::weak_ptr<SessionStateObserverDelegate>) override {}
  void removeObserver(const SessionStateObserverDelegate*) override {}
};
}  // namespace

platform::Slot<SessionStateObserver>& SessionStateObserver::slot() {
  static platform::Slot<SessionStateObserver> slot("SessionStateObserver", [] { return std::make_shared<IdleObserver>(); });
  return slot;
}

}  // namespace platform::pairedsync
