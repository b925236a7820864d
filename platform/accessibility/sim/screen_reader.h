#pragma once

#include <memory>
#include <vector>

#include "platform/accessibility/runtime.h"

namespace platform::accessibility::sim {

// While it lives, ScreenReader::shared() is this. Records every notification and every
// change of the first-responder switch, in order; a layout change with an element moves
// the focus to it.
class SimulatedScreenReader {
 public:
  SimulatedScreenReader();

  struct Posted {
    Notification notification;
    Any argument;
  };
  std::vector<Posted> notifications() const;
  // Each call of setFirstResponderChangedNotificationsEnabled, in order.
  std::vector<bool> firstResponderSwitches() const;
  bool firstResponderChangedNotificationsEnabled() const;
  ObjectRef focusedElement() const;
  void clear();

  class Backend;

 private:
  platform::InstalledBackend<ScreenReader, Backend> backend_;
};

}  // namespace platform::accessibility::sim
