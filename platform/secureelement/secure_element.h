#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The secure-element service: the embedded element, the hardware manager's list of every
// element, and what the payment side of the hardware supports.
namespace platform::secureelement {

// Bits of the supported-technologies mask of a payment secure-element object.
inline constexpr uint64_t kTechnologyTypeA = 1u << 0;
inline constexpr uint64_t kTechnologyTypeB = 1u << 1;
inline constexpr uint64_t kTechnologyTypeF = 1u << 2;

class SecureElementService {
 public:
  virtual ~SecureElementService() = default;

  // The service in force: the installed one (a simulation), else the default backend,
  // which has no secure element and supports nothing.
  static std::shared_ptr<SecureElementService> shared();
  static std::shared_ptr<SecureElementService> install(std::shared_ptr<SecureElementService> s);

  // nullopt when there is no embedded element; a present element may lack a serial number.
  struct Element {
    std::optional<std::string> serialNumber;
  };
  virtual std::optional<Element> embeddedSecureElement() = 0;
  // Every element of the hardware manager, in its order.
  virtual std::vector<Element> hardwareManagerSecureElements() = 0;

  virtual bool hardwareSupportsExpressModeForAccess() = 0;
  virtual bool hardwareSupportsGenericTypeAExpressMode() = 0;
  // The mask of a newly made payment secure-element object.
  virtual uint64_t newPaymentSecureElementSupportedTechnologies() = 0;
};

namespace sim {

// While it lives, SecureElementService::shared() is this. Starts with no element and
// no support.
class SimulatedSecureElementService {
 public:
  SimulatedSecureElementService();
  ~SimulatedSecureElementService();
  SimulatedSecureElementService(const SimulatedSecureElementService&) = delete;
  SimulatedSecureElementService& operator=(const SimulatedSecureElementService&) = delete;

  void setEmbeddedSecureElement(std::optional<SecureElementService::Element> element);
  void setHardwareManagerSecureElements(std::vector<SecureElementService::Element> elements);
  void setSupportsExpressModeForAccess(bool on);
  void setSupportsGenericTypeAExpressMode(bool on);
  void setSupportedTechnologies(uint64_t mask);

  class Backend;

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<SecureElementService> previous_;
};

}  // namespace sim
}  // namespace platform::secureelement
