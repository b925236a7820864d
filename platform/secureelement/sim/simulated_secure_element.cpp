#include <mutex>

#include "platform/secureelement/secure_element.h"

namespace platform::secureelement::sim {

class SimulatedSecureElementService::Backend final : public SecureElementService {
 public:
  std::optional<Element> embeddedSecureElement() override {
    std::lock_guard lock(mutex);
    return embedded;
  }
  std::vector<Element> hardwareManagerSecureElements() override {
    std::lock_guard lock(mutex);
    return all;
  }
  bool hardwareSupportsExpressModeForAccess() override {
    std::lock_guard lock(mutex);
    return expressAccess;
  }
  bool hardwareSupportsGenericTypeAExpressMode() override {
    std::lock_guard lock(mutex);
    return genericTypeA;
  }
  uint64_t newPaymentSecureElementSupportedTechnologies() override {
    std::lock_guard lock(mutex);
    return technologies;
  }

  std::mutex mutex;
  std::optional<Element> embedded;
  std::vector<Element> all;
  bool expressAccess = false;
  bool genericTypeA = false;
  uint64_t technologies = 0;
};

SimulatedSecureElementService::SimulatedSecureElementService()
    : backend_(std::make_shared<Backend>()),
      previous_(SecureElementService::install(backend_)) {}

SimulatedSecureElementService::~SimulatedSecureElementService() {
  SecureElementService::install(std::move(previous_));
}

void SimulatedSecureElementService::setEmbeddedSecureElement(
    std::optional<SecureElementService::Element> element) {
  std::lock_guard lock(backend_->mutex);
  backend_->embedded = std::move(element);
}

void SimulatedSecureElementService::setHardwareManagerSecureElements(
    std::vector<SecureElementService::Element> elements) {
  std::lock_guard lock(backend_->mutex);
  backend_->all = std::move(elements);
}

void SimulatedSecureElementService::setSupportsExpressModeForAccess(bool on) {
  std::lock_guard lock(backend_->mutex);
  backend_->expressAccess = on;
}

void SimulatedSecureElementService::setSupportsGenericTypeAExpressMode(bool on) {
  std::lock_guard lock(backend_->mutex);
  backend_->genericTypeA = on;
}

void SimulatedSecureElementService::setSupportedTechnologies(uint64_t mask) {
  std::lock_guard lock(backend_->mutex);
  backend_->technologies = mask;
}

}  // namespace platform::secureelement::sim
