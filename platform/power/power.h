#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/slot.h"

// Power assertions: named claims that keep the system from sleeping while the user is
// idle. Each assertion has a timeout after which the service releases it on its own, so
// a holder that forgets (or crashes) cannot keep the device awake for ever.
namespace platform::power {

using AssertionID = uint32_t;
inline constexpr AssertionID kNullAssertionID = 0;

// Status codes; 0 is success.
inline constexpr int32_t kReturnSuccess = 0;
inline constexpr int32_t kReturnError = -1;
inline constexpr int32_t kReturnBadArgument = -2;
inline constexpr int32_t kReturnNotFound = -3;

enum class AssertionType { PreventUserIdleSystemSleep };
enum class TimeoutAction { Release };

struct AssertionInfo {
  AssertionID identifier = kNullAssertionID;
  AssertionType type = AssertionType::PreventUserIdleSystemSleep;
  std::string name;
  double timeoutSeconds = 0;  // 0: no timeout
  TimeoutAction timeoutAction = TimeoutAction::Release;
};

class PowerAssertionService : public SlotAccessors<PowerAssertionService> {
 public:
  virtual ~PowerAssertionService() = default;
  // On success *outIdentifier is a new non-zero identifier; on failure kNullAssertionID.
  virtual int32_t createWithName(AssertionType type, const std::string& name,
                                 double timeoutSeconds, TimeoutAction action,
                                 AssertionID* outIdentifier) = 0;
  virtual int32_t release(AssertionID identifier) = 0;
  // The live assertions, oldest first.
  virtual std::vector<AssertionInfo> liveAssertions() const = 0;

  // The service in force: the installed one, else the default backend, which records the
  // assertions in this process and releases each at its timeout (on monotonic time, so
  // virtual in tests).
  static Slot<PowerAssertionService>& slot();
};

namespace testing {
// While set, createWithName of the default backend fails with kReturnError.
void setCreationFailure(bool fail);
// Every name the default backend was asked to create, in order (failed ones included).
std::vector<std::string> creationRequests();
// What the default backend did, in order: "create <name> -> <id>" and "release <id>".
std::vector<std::string> events();
// Releases everything and forgets the history.
void reset();
}  // namespace testing

}  // namespace platform::power
