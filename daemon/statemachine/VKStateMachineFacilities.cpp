#include "daemon/statemachine/VKStateMachineFacilities.h"

#include "platform/accounts/account_store.h"
#include "platform/aggregatemetrics/aggregatemetrics.h"
#include "platform/powerlog/powerlog.h"
#include "platform/runtime/wiring.h"

namespace {

// The power log and the aggregate metrics live for the whole process and are reached by
// reference; the struct shares them without owning them.
template <typename T>
std::shared_ptr<T> unowned(T& facility) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &facility);
}

}  // namespace

VKStateMachineFacilities VKStateMachineFacilities::inForce() {
  VKStateMachineFacilities facilities;
  facilities.powerLog = unowned(platform::powerlog::shared());
  facilities.aggregateMetrics = unowned(platform::aggregatemetrics::shared());
  facilities.accountStore = platform::accounts::AccountStore::shared();
  return facilities;
}

void VKStateMachineFacilities::requireAll() const {
  VESK_REQUIRE_WIRED("VKStateMachineFacilities", powerLog);
  VESK_REQUIRE_WIRED("VKStateMachineFacilities", aggregateMetrics);
}
