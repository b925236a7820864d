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
  ~SimulatedScreenReader();
  SimulatedScreenReader(const SimulatedScreenReader&) = delete;
  SimulatedScreenReader& operator=(const SimulatedScreenReader&) = delete;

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
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<platform::Slot<ScreenReader>::Override> override_;
};

}  // namespace platform::accessibility::sim
