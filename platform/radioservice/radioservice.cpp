/*
 * Gives a station its readable description and keeps the one slot of the radio service, a
 * function-local static built on the first call.
 */
#include "platform/radioservice/radioservice.h"

#include <mutex>

#include "platform/runtime/format.h"

namespace platform::radioservice {
std::string RadioStation::description() const {
  return format("<RadioStation name=%@ id=%lld hash=%@>", name, static_cast<long long>(stationID), stationHash);
}

platform::Slot<RadioService>& RadioService::slot() {
  static platform::Slot<RadioService> slot("RadioService", nullptr);
  return slot;
}

}  // namespace platform::radioservice
