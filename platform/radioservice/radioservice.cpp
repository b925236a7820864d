#include "platform/radioservice/radioservice.h"

#include <mutex>

#include "platform/runtime/format.h"

namespace platform::radioservice {
namespace {
std::mutex& serviceMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<RadioService>& installed() {
  static std::shared_ptr<RadioService> service;
  return service;
}
}  // namespace

std::string RadioStation::description() const {
  return format("<RadioStation name=%@ id=%lld hash=%@>", name, static_cast<long long>(stationID), stationHash);
}

std::shared_ptr<RadioService> RadioService::bind() {
  std::lock_guard lock(serviceMutex());
  return installed();
}

std::shared_ptr<RadioService> RadioService::install(std::shared_ptr<RadioService> service) {
  std::lock_guard lock(serviceMutex());
  auto previous = installed();
  installed() = std::move(service);
  return previous;
}

}  // namespace platform::radioservice
