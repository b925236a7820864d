/*
 * Keeps launch events, stream handlers and a history of registrations in one process-wide registry
 * behind a mutex. setEvent() and setStreamHandler() fill it, and fireEvent() joins the two: it
 * finds the stream's handler, builds the event from the registered descriptor and queues the call.
 * Observers and handlers run outside the lock, so they may call back into these functions.
 */
#include "platform/launch/launch.h"

#include <map>
#include <mutex>

namespace platform::launch {
namespace {

struct Registry {
  std::mutex mutex;
  // By stream, then by event name.
  std::map<std::string, std::map<std::string, EventDescriptor>> events;
  std::map<std::string, std::pair<DispatchQueueRef, EventHandler>> handlers;
  std::vector<testing::Registration> history;
  std::function<void(const testing::Registration&)> observer;
};

Registry& registry() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

EventDescriptor notificationDescriptor(const std::string& notificationName) {
  EventDescriptor descriptor;
  descriptor[Value(kNotificationKey)] = Value(notificationName);
  return descriptor;
}

void setEvent(const std::string& stream, const std::string& name,
              const std::optional<EventDescriptor>& descriptor) {
  Registry& r = registry();
  testing::Registration registration{stream, name, descriptor};
  std::function<void(const testing::Registration&)> observer;
  {
    std::lock_guard lock(r.mutex);
    if (descriptor) {
      r.events[stream][name] = *descriptor;
    } else if (auto it = r.events.find(stream); it != r.events.end()) {
      // Removing an unknown name changes nothing here, but the call still goes into the history.
      it->second.erase(name);
    }
    r.history.push_back(registration);
    // Copied under the lock and called after it, so an observer can read the registry, which
    // already holds the change, without deadlock.
    observer = r.observer;
  }
  if (observer) observer(registration);
}

void setStreamHandler(const std::string& stream, DispatchQueueRef queue, EventHandler handler) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // A missing queue or handler unregisters the stream, so fireEvent() can rely on a stored entry
  // having both.
  if (!queue || !handler) {
    r.handlers.erase(stream);
    return;
  }
  r.handlers[stream] = {std::move(queue), std::move(handler)};
}

namespace testing {

std::vector<Registration> history() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.history;
}

std::optional<EventDescriptor> registeredEvent(const std::string& stream, const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto s = r.events.find(stream);
  if (s == r.events.end()) return std::nullopt;
  auto e = s->second.find(name);
  if (e == s->second.end()) return std::nullopt;
  return e->second;
}

std::vector<std::string> registeredEventNames(const std::string& stream) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> names;
  if (auto s = r.events.find(stream); s != r.events.end()) {
    for (const auto& [name, descriptor] : s->second) names.push_back(name);
  }
  return names;
}

void setRegistrationObserver(std::function<void(const Registration&)> observer) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.observer = std::move(observer);
}

bool fireEvent(const std::string& stream, const std::string& name) {
  Registry& r = registry();
  DispatchQueueRef queue;
  EventHandler handler;
  Value::Dictionary event;
  {
    std::lock_guard lock(r.mutex);
    auto h = r.handlers.find(stream);
    if (h == r.handlers.end()) return false;
    queue = h->second.first;
    handler = h->second.second;
    if (auto s = r.events.find(stream); s != r.events.end()) {
      // An event that is not registered still fires, with just its name in the dictionary.
      if (auto e = s->second.find(name); e != s->second.end()) event = e->second;
    }
  }
  // Set after the descriptor is copied, so the name wins over a descriptor entry with the same
  // key.
  event[Value(kEventNameKey)] = Value(name);
  // The block owns copies of the handler and event, so a reset() or a new handler does not affect
  // an event already queued.
  queue->async([handler, event] { handler(event); });
  return true;
}

void reset() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.events.clear();
  r.handlers.clear();
  r.history.clear();
  r.observer = nullptr;
}

}  // namespace testing
}  // namespace platform::launch
