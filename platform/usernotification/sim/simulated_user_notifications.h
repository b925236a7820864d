#pragma once

#include <memory>
#include <vector>

#include "platform/usernotification/usernotification.h"

namespace platform::usernotification::sim {

// While it lives, UserNotificationCenter::shared() is this: the user at the screen. It
// records every alert shown and every cancellation; a test answers an alert with
// respond(), delivered asynchronously on the queue its response source named.
class SimulatedUserNotificationCenter {
 public:
  SimulatedUserNotificationCenter();

  // Alerts created and neither cancelled nor answered, oldest first.
  std::vector<UserNotificationRef> showing() const;
  // Every alert ever created, in order.
  std::vector<UserNotificationRef> created() const;
  size_t cancellationCount() const;
  // The next creations fail with this code (0: they succeed again).
  void setCreationFailure(int32_t errorCode);
  // The user presses a button. False when the alert is not showing or has no live source.
  bool respond(const UserNotificationRef& alert, uint64_t responseFlags);

  class Backend;

 private:
  platform::InstalledBackend<UserNotificationCenter, Backend> backend_;
};

}  // namespace platform::usernotification::sim
