/*
 * Supplies the notification center used when no other is installed, for a host without a screen.
 * Creating an alert logs it and returns an object holding its contents, and the response source
 * made for it carries only a validity flag, since no answer is ever sent. The slot makes the
 * backend through its factory.
 */
#include "platform/usernotification/usernotification.h"

#include <atomic>
#include <mutex>
#include <set>

#include "platform/log/log.h"

namespace platform::usernotification {
namespace {

LogRef alertLog() { return Log::create("com.orvix.platform", "usernotification"); }

class QueueResponseSource final : public ResponseSource {
 public:
  void invalidate() override { valid = false; }
  std::atomic<bool> valid{true};
};

// No screen: the alert is logged and stays up until cancelled; nobody answers.
class HeadlessCenter final : public UserNotificationCenter {
 public:
  UserNotificationRef createAlert(double timeout, AlertLevel level, const AlertContents& contents,
                                  int32_t* errorCode) override {
    if (errorCode) *errorCode = 0;
    alertLog()->logDefault("Alert: %@ - %@ [%@]", contents.header, contents.message, contents.defaultButtonTitle);
    // The counter is raised before use, so the first alert gets identifier 1 and the second 2;
    // being atomic, it gives concurrent callers different numbers.
    return std::make_shared<UserNotification>(++next_, contents, level, timeout);
  }
  ResponseSourceRef createResponseSource(const UserNotificationRef&, DispatchQueueRef, ResponseCallback) override {
    return std::make_shared<QueueResponseSource>();
  }
  void cancel(const UserNotificationRef&) override {}

 private:
  std::atomic<uint64_t> next_{0};
};

}  // namespace

platform::Slot<UserNotificationCenter>& UserNotificationCenter::slot() {
  static platform::Slot<UserNotificationCenter> slot("UserNotificationCenter",
                                                      [] { return std::make_shared<HeadlessCenter>(); });
  return slot;
}

}  // namespace platform::usernotification
