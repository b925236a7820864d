/*
 * Collects pairing step durations in a dictionary that exists only while a recording runs, and
 * sends it when "paired" or "unpaired" is reached. Each call closes the step that began at the
 * previous one.
 */
#include "daemon/statemachine/VKJoulex.h"

#include "daemon/foundation/VKQueue.h"
#include "platform/powerlog/powerlog.h"
#include "platform/runtime/date.h"
#include "platform/runtime/format.h"

namespace {

double now() { return platform::Date::now().timeIntervalSinceReferenceDate(); }

}  // namespace

VKJoulex::VKJoulex(std::shared_ptr<platform::powerlog::PowerLog> powerLog)
    : _sequence("VKJoulex", VKQueue::registryDaemonQueue()->queue()), _powerLog(std::move(powerLog)) {}

platform::Slot<VKJoulex>& VKJoulex::slot() {
  static platform::Slot<VKJoulex> slot("VKJoulex", nullptr);
  return slot;
}

std::shared_ptr<VKJoulex> VKJoulex::shared() { return slot().required(); }

void VKJoulex::logState_withEvent(const std::string& state, const std::string& event) {
  VESK_CHECK_SEQUENCE(_sequence);
  if (!_steps) {
    if (state != "unpaired") return;
    _steps.emplace();
    _counter = 0;
    _previousState = state;
    _previousTime = now();
    return;
  }
  {
    // Time spent in "unpaired" is logged as 0. Leaving it for "a" on event "e" gives
    // "unpaired.e.a.000"; reaching "paired" 12 seconds later on "f" gives "a.f.paired.001" with
    // 12. The counter keeps repeated transitions from sharing a key.
    const double seconds = _previousState == "unpaired" ? 0.0 : now() - _previousTime;
    _steps->emplace(platform::Value(platform::format("%@.%@.%@.%03d", _previousState, event, state, _counter)),
                    platform::Value(seconds));
    ++_counter;
  }
  if (state == "paired" || state == "unpaired") {
    if (!_steps->empty()) {
      _steps->emplace(platform::Value("platform"), platform::Value("vesk"));
      _powerLog->sendEvent(1, "PairingStepDurations", *_steps);
    }
    _steps.reset();
  }
  _previousState = state;
  _previousTime = now();
}
