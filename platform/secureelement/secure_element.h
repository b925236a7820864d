#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/slot.h"

// The secure-element service: the embedded element, the hardware manager's list of every
// element, and what the payment side of the hardware supports.
namespace platform::secureelement {

// Bits of the supported-technologies mask of a payment secure-element object.
inline constexpr uint64_t kTechnologyTypeA = 1u << 0;
inline constexpr uint64_t kTechnologyTypeB = 1u << 1;
inline constexpr uint64_t kTechnologyTypeF = 1u << 2;

// Told how the deletion of the payment applets goes, on the queue it was registered with.
class AppletDeletionObserver {
 public:
  virtual ~AppletDeletionObserver() = default;
  virtual void appletDeletionProgress(double fraction) {}  // 0 to 1
  virtual void appletDeletionFinished(bool success) {}
};

class SecureElementService : public SlotAccessors<SecureElementService> {
 public:
  virtual ~SecureElementService() = default;

  // The service in force: the installed one (a simulation), else the default backend,
  // which has no secure element and supports nothing.
  static platform::Slot<SecureElementService>& slot();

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

  // Observers are held weakly; unregistering an absent one changes nothing.
  virtual void registerAppletDeletionObserver(std::weak_ptr<AppletDeletionObserver> observer,
                                              DispatchQueueRef queue) = 0;
  virtual void unregisterAppletDeletionObserver(const AppletDeletionObserver* observer) = 0;
  // Marks every payment applet for deletion. The completion (on `queue`) says whether the
  // request was taken; the deletion then reports to the observers.
  virtual void markAllAppletsForDeletion(std::optional<Data> externalAuthorization,
                                         DispatchQueueRef queue,
                                         std::function<void(bool success)> completion) = 0;
};

namespace sim {

// While it lives, SecureElementService::shared() is this. Starts with no element and
// no support.
class SimulatedSecureElementService {
 public:
  SimulatedSecureElementService();

  void setEmbeddedSecureElement(std::optional<SecureElementService::Element> element);
  void setHardwareManagerSecureElements(std::vector<SecureElementService::Element> elements);
  void setSupportsExpressModeForAccess(bool on);
  void setSupportsGenericTypeAExpressMode(bool on);
  void setSupportedTechnologies(uint64_t mask);

  // How the next mark-for-deletion requests go: whether the request is taken and, when
  // it is, whether the deletion reports progress and its end (and with what outcome).
  struct DeletionScript {
    bool accepted = true;
    bool reportsEnd = true;
    bool succeeds = true;
  };
  void setDeletionScript(DeletionScript script);
  // What was asked: "register", "unregister", "markAll" (with "+auth" when one was given).
  std::vector<std::string> requests() const;
  size_t observerCount() const;

  class Backend;

 private:
  platform::InstalledBackend<SecureElementService, Backend> backend_;
};

}  // namespace sim
}  // namespace platform::secureelement
