#include "daemon/statemachine/VKJoulex.h"

#include <optional>

#include "platform/powerlog/powerlog.h"
#include "platform/runtime/date.h"
#include "platform/runtime/format.h"
#include "platform/runtime/value.h"

namespace {

// Only touched on the registry daemon queue.
struct Recording {
  std::optional<platform::Value::Dictionary> steps;
  std::string previousState;
  int counter = 0;
  double previousTime = 0;
};

Recording& recording() {
  static Recording r;
  return r;
}

double now() { return platform::Date::now().timeIntervalSinceReferenceDate(); }

}  // namespace

void VKJoulex::logState_withEvent(const std::string& state, const std::string& event) {
  Recording& r = recording();
  if (!r.steps) {
    if (state != "unpaired") return;
    r.steps.emplace();
    r.counter = 0;
    r.previousState = state;
    r.previousTime = now();
    return;
  }
  {
    const double seconds = r.previousState == "unpaired" ? 0.0 : now() - r.previousTime;
    r.steps->emplace(platform::Value(platform::format("%@.%@.%@.%03d", r.previousState, event, state, r.counter)),
                     platform::Value(seconds));
    ++r.counter;
  }
  if (state == "paired" || state == "unpaired") {
    if (!r.steps->empty()) {
      r.steps->emplace(platform::Value("platform"), platform::Value("vesk"));
      platform::powerlog::shared().sendEvent(1, "PairingStepDurations", *r.steps);
    }
    r.steps.reset();
  }
  r.previousState = state;
  r.previousTime = now();
}

void VKJoulex::reset() { recording() = Recording{}; }
