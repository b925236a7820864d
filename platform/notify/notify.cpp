/*
 * Implements a process-wide notification table with registrations keyed by token and 64-bit states
 * keyed by name. A post marks each matching registration as changed and queues a block for those
 * that have a queue; the block looks its token up again when it runs, so a cancelled registration
 * is skipped. One mutex guards the whole table. Handlers are called and destroyed with it
 * released, because they may call back into these functions.
 */
#include "platform/notify/notify.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform::notify {
namespace {

struct Registration {
  std::string name;
  DispatchQueueRef queue;  // null for a check registration
  Handler handler;
  // Starts true, so the first check() reports a change even without a post.
  bool changed = true;
};

struct Center {
  std::mutex mutex;
  // The first token is 0. reset() leaves this counter alone, so tokens from before a reset do not
  // come back to life.
  int nextToken = 0;
  std::map<int, Registration> registrations;
  // Keyed by name rather than by token: a state survives the cancellation of every registration of
  // its name. The transparent comparator allows lookups by string_view.
  std::map<std::string, uint64_t, std::less<>> states;
  std::set<std::string, std::less<>> failingNames;
  std::vector<std::string> posts;
};

Center& center() {
  // Never destroyed: registrations may be cancelled from other static destructors.
  static Center* c = new Center;
  return *c;
}

// Shared by both kinds of registration. The out-token is made invalid before the other checks, so
// each later failure leaves -1 in it.
uint32_t add(std::string_view name, int* outToken, DispatchQueueRef queue, Handler handler) {
  if (!outToken) return kStatusInvalidRequest;
  *outToken = kInvalidToken;
  if (name.empty()) return kStatusInvalidName;
  Center& c = center();
  std::lock_guard lock(c.mutex);
  if (c.failingNames.count(name)) return kStatusFailed;
  // Tokens are not reused within a process, so a stale token never reaches a newer
  // registration.
  if (c.nextToken == INT32_MAX) return kStatusFailed;
  // The limit check above keeps this increment from overflowing; the highest token given out is
  // INT32_MAX - 1.
  const int token = c.nextToken++;
  c.registrations.emplace(token,
                          Registration{std::string(name), std::move(queue), std::move(handler)});
  *outToken = token;
  return kStatusOK;
}

}  // namespace

uint32_t registerDispatch(std::string_view name, int* outToken, DispatchQueueRef queue,
                          Handler handler) {
  // Checked here because add() takes a null queue to mean a check registration and would accept
  // it.
  if (!queue || !handler) {
    if (outToken) *outToken = kInvalidToken;
    return kStatusInvalidRequest;
  }
  return add(name, outToken, std::move(queue), std::move(handler));
}

uint32_t registerCheck(std::string_view name, int* outToken) {
  return add(name, outToken, nullptr, nullptr);
}

uint32_t post(std::string_view name) {
  if (name.empty()) return kStatusInvalidName;
  Center& c = center();
  std::vector<std::pair<int, DispatchQueueRef>> deliveries;
  {
    std::lock_guard lock(c.mutex);
    // Recorded even when nobody is registered for the name.
    c.posts.emplace_back(name);
    for (auto& [token, registration] : c.registrations) {
      if (registration.name != name) continue;
      // Dispatch registrations are marked as well, so check() works on either kind of token.
      registration.changed = true;
      if (registration.queue) deliveries.emplace_back(token, registration.queue);
    }
  }
  for (auto& [token, queue] : deliveries) {
    const int t = token;
    // Captures the token alone, so the queued block does not keep a cancelled handler alive.
    queue->async([t] {
      Handler handler;
      {
        Center& c = center();
        std::lock_guard lock(c.mutex);
        auto it = c.registrations.find(t);
        if (it == c.registrations.end()) return;  // cancelled meanwhile
        // A copy, so the handler can cancel its own token while it runs without destroying the
        // function being executed.
        handler = it->second.handler;
      }
      handler(t);
    });
  }
  return kStatusOK;
}

namespace {

// Runs `step` on the token's registration under the center's lock.
template <typename Step>
uint32_t withRegistration(int token, Step step) {
  Center& c = center();
  std::lock_guard lock(c.mutex);
  auto it = c.registrations.find(token);
  if (it == c.registrations.end()) return kStatusInvalidToken;
  // The step runs with the non-recursive mutex held, so it must not call a function here that
  // locks it again.
  step(c, it->second);
  return kStatusOK;
}

}  // namespace

uint32_t check(int token, bool* changed) {
  if (!changed) return kStatusInvalidRequest;
  return withRegistration(token, [changed](Center&, Registration& r) {
    *changed = r.changed;
    // Read and cleared under one lock, so a post from another thread lands either before both or
    // after both and is not lost.
    r.changed = false;
  });
}

uint32_t getState(int token, uint64_t* state) {
  if (!state) return kStatusInvalidRequest;
  // Uses find() so that reading a name without a state gives 0 and adds no entry.
  return withRegistration(token, [state](Center& c, Registration& r) {
    auto s = c.states.find(r.name);
    *state = s == c.states.end() ? 0 : s->second;
  });
}

uint32_t setState(int token, uint64_t state) {
  // Only stores the value: no registration is marked and nothing is delivered until someone calls
  // post().
  return withRegistration(token, [state](Center& c, Registration& r) { c.states[r.name] = state; });
}

uint32_t cancel(int token) {
  Center& c = center();
  // Declared outside the locked block so that it is destroyed after the mutex is released.
  Handler released;
  {
    std::lock_guard lock(c.mutex);
    auto it = c.registrations.find(token);
    if (it == c.registrations.end()) return kStatusInvalidToken;
    // The handler may hold objects whose destructors cancel tokens: release it unlocked.
    released = std::move(it->second.handler);
    c.registrations.erase(it);
  }
  return kStatusOK;
}

bool isValidToken(int token) {
  Center& c = center();
  std::lock_guard lock(c.mutex);
  return c.registrations.count(token) != 0;
}

namespace testing {

void setRegistrationFailure(std::string_view name, bool fail) {
  Center& c = center();
  std::lock_guard lock(c.mutex);
  if (fail) {
    c.failingNames.emplace(name);
  } else if (auto it = c.failingNames.find(name); it != c.failingNames.end()) {
    c.failingNames.erase(it);
  }
}

std::vector<std::string> postedNames() {
  Center& c = center();
  std::lock_guard lock(c.mutex);
  return c.posts;
}

uint64_t stateForName(std::string_view name) {
  Center& c = center();
  std::lock_guard lock(c.mutex);
  auto it = c.states.find(name);
  return it == c.states.end() ? 0 : it->second;
}

void reset() {
  Center& c = center();
  std::map<int, Registration> released;
  {
    std::lock_guard lock(c.mutex);
    // Swapped out rather than cleared, so the handlers are destroyed at the end of the function,
    // after the unlock.
    released.swap(c.registrations);
    c.states.clear();
    c.failingNames.clear();
    c.posts.clear();
  }
}

}  // namespace testing
}  // namespace platform::notify
