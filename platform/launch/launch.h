#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/runtime/value.h"

// Launch events: the system starts the daemon on demand when an event it registered
// fires. Events live in streams; the named-notification stream matches events to named
// system notifications. The registry here is a simulation kept in this process: a test
// inspects what was registered and fires events by hand.
namespace platform::launch {

inline constexpr const char* kNotificationMatchingStream = "com.orvix.tollerd.matching";
inline constexpr const char* kDeviceAttributeStream = "com.orvix.Quorvel.QuorvelEvents";
// The key of an event dictionary that holds the event's name.
inline constexpr const char* kEventNameKey = "EventName";
// The key of a matching-stream descriptor that names the notification.
inline constexpr const char* kNotificationKey = "Notification";

using EventDescriptor = Value::Dictionary;

// Registers the event `name` on `stream` with the descriptor, or removes it when there
// is none.
void setEvent(const std::string& stream, const std::string& name,
              const std::optional<EventDescriptor>& descriptor);
// The descriptor for a notification-matching event.
EventDescriptor notificationDescriptor(const std::string& notificationName);

using EventHandler = std::function<void(const Value::Dictionary& event)>;
// Receives the stream's events on `queue`. Replaces any earlier handler of the stream.
void setStreamHandler(const std::string& stream, DispatchQueueRef queue, EventHandler handler);

namespace testing {
struct Registration {
  std::string stream;
  std::string name;
  std::optional<EventDescriptor> descriptor;  // nullopt: a removal
};
// Every setEvent call since the last reset, in order.
std::vector<Registration> history();
// What is registered now on a stream, by name.
std::optional<EventDescriptor> registeredEvent(const std::string& stream, const std::string& name);
std::vector<std::string> registeredEventNames(const std::string& stream);
// Called inside each setEvent, after it took effect (to look at the caller's state then).
void setRegistrationObserver(std::function<void(const Registration&)> observer);
// As if the system fired the event: the stream's handler gets a dictionary with the
// event's name (and its descriptor's entries) on its queue. False without a handler.
bool fireEvent(const std::string& stream, const std::string& name);
void reset();
}  // namespace testing

}  // namespace platform::launch
