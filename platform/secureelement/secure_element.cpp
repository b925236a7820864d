/*
 * Provides the backend that answers when no other is installed: it reports no elements, no
 * features and a zero technology mask, and ignores observers because it starts no deletion they
 * could hear about.
 */
#include "platform/secureelement/secure_element.h"

#include <mutex>

namespace platform::secureelement {

namespace {

class NoSecureElement final : public SecureElementService {
 public:
  std::optional<Element> embeddedSecureElement() override { return std::nullopt; }
  std::vector<Element> hardwareManagerSecureElements() override { return {}; }
  bool hardwareSupportsExpressModeForAccess() override { return false; }
  bool hardwareSupportsGenericTypeAExpressMode() override { return false; }
  uint64_t newPaymentSecureElementSupportedTechnologies() override { return 0; }
  void registerAppletDeletionObserver(std::weak_ptr<AppletDeletionObserver>, DispatchQueueRef) override {}
  void unregisterAppletDeletionObserver(const AppletDeletionObserver*) override {}
  // No element, so nothing can be marked.
  void markAllAppletsForDeletion(std::optional<Data>, DispatchQueueRef queue,
                                 std::function<void(bool)> completion) override {
    // The refusal is posted rather than made inside the call, so a caller can finish its own setup
    // before the answer arrives.
    if (queue && completion) queue->async([completion] { completion(false); });
  }
};
}  // namespace

platform::Slot<SecureElementService>& SecureElementService::slot() {
  // Built on the first call, and C++ makes concurrent first callers wait until that is done.
  static platform::Slot<SecureElementService> slot(
      "SecureElementService", [] { return std::make_shared<NoSecureElement>(); });
  return slot;
}

}  // namespace platform::secureelement
