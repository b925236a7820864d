#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queue.h"

// Named system notifications: a process-wide table of names, each with a 64-bit state
// shared by every registration of the name. Registrations are identified by int tokens;
// -1 is never a valid token, and callers keep -1 for "not registered".
namespace platform::notify {

inline constexpr int kInvalidToken = -1;

// Status codes of every call; 0 is success.
inline constexpr uint32_t kStatusOK = 0;
inline constexpr uint32_t kStatusInvalidName = 1;
inline constexpr uint32_t kStatusInvalidToken = 2;
inline constexpr uint32_t kStatusInvalidRequest = 4;  // missing queue, handler or out-argument
inline constexpr uint32_t kStatusFailed = 1000000;

// Receives the token of the registration that matched the post.
using Handler = std::function<void(int token)>;

// Calls `handler` asynchronously on `queue` once per post of `name` (never inside
// post()). On failure *outToken is set to kInvalidToken.
uint32_t registerDispatch(std::string_view name, int* outToken, DispatchQueueRef queue,
                          Handler handler);
// A registration without delivery: its holder reads and sets the state and polls check().
uint32_t registerCheck(std::string_view name, int* outToken);
// Delivers to every dispatch registration of the name and marks every check registration.
uint32_t post(std::string_view name);
// *changed is true when the name was posted since the token's last check (and on the
// first check after registering).
uint32_t check(int token, bool* changed);
uint32_t getState(int token, uint64_t* state);
uint32_t setState(int token, uint64_t state);
// Ends the registration; a delivery already queued for it does not run.
uint32_t cancel(int token);
bool isValidToken(int token);

namespace testing {
// Registrations of `name` fail with kStatusFailed while set; to test callers' -1 paths.
void setRegistrationFailure(std::string_view name, bool fail);
// Every post since the last reset, in order.
std::vector<std::string> postedNames();
// The state kept for a name (0 when none), without a token.
uint64_t stateForName(std::string_view name);
// Forgets every name, state, registration and post. Tokens held elsewhere turn invalid.
void reset();
}  // namespace testing

}  // namespace platform::notify
