#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/slot.h"

// System alerts shown to the user: a header, a message and one or two buttons. The user's
// answer arrives through a response source added to a queue (the main run loop's, as a
// rule), as response flags whose low two bits name the button: 0 default, 1 alternate,
// 2 other, 3 cancelled.
namespace platform::usernotification {

enum class AlertLevel { Plain, Note, Caution, Stop };

struct AlertContents {
  std::string header;
  std::string message;
  std::string defaultButtonTitle;
  std::optional<std::string> alternateButtonTitle;
};

inline constexpr uint64_t kResponseDefault = 0;
inline constexpr uint64_t kResponseAlternate = 1;
inline constexpr uint64_t kResponseOther = 2;
inline constexpr uint64_t kResponseCancel = 3;
inline constexpr uint64_t kResponseMask = 3;

// An alert on screen (or being put there). Its identity is its address.
class UserNotification {
 public:
  UserNotification(uint64_t identifier, AlertContents contents, AlertLevel level, double timeout)
      : identifier_(identifier), contents_(std::move(contents)), level_(level), timeout_(timeout) {}
  uint64_t identifier() const { return identifier_; }
  const AlertContents& contents() const { return contents_; }
  AlertLevel level() const { return level_; }
  double timeout() const { return timeout_; }  // 0: none

 private:
  uint64_t identifier_;
  AlertContents contents_;
  AlertLevel level_;
  double timeout_;
};

using UserNotificationRef = std::shared_ptr<UserNotification>;
using ResponseCallback = std::function<void(const UserNotificationRef& alert, uint64_t responseFlags)>;

// Delivers one alert's answer on a queue until invalidated; an answer already queued for
// an invalidated source does not run.
class ResponseSource {
 public:
  virtual ~ResponseSource() = default;
  virtual void invalidate() = 0;
};
using ResponseSourceRef = std::shared_ptr<ResponseSource>;

class UserNotificationCenter : public SlotAccessors<UserNotificationCenter> {
 public:
  virtual ~UserNotificationCenter() = default;
  // The installed one (a simulation), else the default backend: a host without a screen,
  // which logs each alert and keeps it up until it is cancelled.
  static platform::Slot<UserNotificationCenter>& slot();

  // Shows the alert; nullptr and *errorCode (non-zero) when it cannot.
  virtual UserNotificationRef createAlert(double timeout, AlertLevel level, const AlertContents& contents,
                                          int32_t* errorCode) = 0;
  // Makes the source through which the alert's answer reaches the callback on the queue.
  virtual ResponseSourceRef createResponseSource(const UserNotificationRef& alert, DispatchQueueRef queue,
                                                 ResponseCallback callback) = 0;
  // Takes the alert down without an answer. Cancelling twice, or a null alert, does nothing.
  virtual void cancel(const UserNotificationRef& alert) = 0;
};

}  // namespace platform::usernotification
