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

std::shared_ptr<RadioService> RadioService::shared() { return slot().get(); }

std::shared_ptr<RadioService> RadioService::install(std::shared_ptr<RadioService> service) {
  return slot().install(std::move(service));
}

}  // namespace platform::radioservice
