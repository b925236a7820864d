/*
 * Stands in for the screen reader by keeping what is sent to it. Calls reach the Backend, which
 * appends to its logs and updates focus and switch state under one mutex; the outer class reads
 * those fields back through backend_.
 */
#include "platform/accessibility/sim/screen_reader.h"

#include <mutex>

namespace platform::accessibility::sim {

class SimulatedScreenReader::Backend final : public ScreenReader {
 public:
  void postNotification(Notification notification, const Any& argument) override {
    std::lock_guard lock(mutex);
    posted.push_back({notification, argument});
    // Focus moves for these two notifications and only when the argument is an object; a text or
    // empty argument is logged but leaves the focus where it was.
    if (notification == Notification::LayoutChanged || notification == Notification::ScreenChanged) {
      if (auto element = argument.asObject()) focused = element;
    }
  }
  void setFirstResponderChangedNotificationsEnabled(bool enabled) override {
    std::lock_guard lock(mutex);
    switches.push_back(enabled);
    firstResponderEnabled = enabled;
  }

  mutable std::mutex mutex;
  std::vector<Posted> posted;
  std::vector<bool> switches;
  bool firstResponderEnabled = true;
  ObjectRef focused;
};

SimulatedScreenReader::SimulatedScreenReader() : backend_(std::make_shared<Backend>()) {}

std::vector<SimulatedScreenReader::Posted> SimulatedScreenReader::notifications() const {
  return backend_.read(&Backend::posted);
}

std::vector<bool> SimulatedScreenReader::firstResponderSwitches() const {
  return backend_.read(&Backend::switches);
}

bool SimulatedScreenReader::firstResponderChangedNotificationsEnabled() const {
  return backend_.read(&Backend::firstResponderEnabled);
}

ObjectRef SimulatedScreenReader::focusedElement() const { return backend_.read(&Backend::focused); }

// Empties the two logs but keeps the focused element and the current switch value.
void SimulatedScreenReader::clear() {
  std::lock_guard lock(backend_->mutex);
  backend_->posted.clear();
  backend_->switches.clear();
}

}  // namespace platform::accessibility::sim
