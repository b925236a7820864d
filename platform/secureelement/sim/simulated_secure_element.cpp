/*
 * Plays a secure element whose answers are set from outside. The setters write the Backend's
 * fields through backend_, and the service methods read them under the Backend's mutex, so both
 * sides may run on different threads. Register, unregister and mark requests are also logged in
 * the order they arrive. A mark request copies the script and the observer list under the lock,
 * then posts the answer and the reports to the queues.
 */
#include <mutex>

#include "platform/secureelement/secure_element.h"

namespace platform::secureelement::sim {

class SimulatedSecureElementService::Backend final : public SecureElementService {
 public:
  std::optional<Element> embeddedSecureElement() override { return locked(embedded); }
  std::vector<Element> hardwareManagerSecureElements() override { return locked(all); }
  bool hardwareSupportsExpressModeForAccess() override { return locked(expressAccess); }
  bool hardwareSupportsGenericTypeAExpressMode() override { return locked(genericTypeA); }
  uint64_t newPaymentSecureElementSupportedTechnologies() override { return locked(technologies); }

  void registerAppletDeletionObserver(std::weak_ptr<AppletDeletionObserver> observer,
                                      DispatchQueueRef queue) override {
    std::lock_guard lock(mutex);
    asked.push_back("register");
    observers.push_back({std::move(observer), std::move(queue)});
  }
  void unregisterAppletDeletionObserver(const AppletDeletionObserver* observer) override {
    std::lock_guard lock(mutex);
    asked.push_back("unregister");
    // Removes every entry of this observer, so one registered twice goes completely, and sweeps
    // out entries whose observer has died.
    std::erase_if(observers, [&](const Registration& r) {
      auto live = r.observer.lock();
      return !live || live.get() == observer;
    });
  }
  void markAllAppletsForDeletion(std::optional<Data> externalAuthorization, DispatchQueueRef queue,
                                 std::function<void(bool)> completion) override {
    SimulatedSecureElementService::DeletionScript plan;
    // Copies taken under the lock and used after its release, so a script or registration changed
    // later does not affect this request.
    std::vector<Registration> told;
    {
      std::lock_guard lock(mutex);
      asked.push_back(externalAuthorization ? "markAll+auth" : "markAll");
      plan = script;
      told = observers;
    }
    // Posted before the reports, so on a serial queue shared with an observer the answer runs
    // first.
    if (queue && completion) queue->async([completion, plan] { completion(plan.accepted); });
    // With accepted true and reportsEnd false the caller hears that the request was taken, but
    // observers get neither progress nor an end.
    if (!plan.accepted || !plan.reportsEnd) return;
    for (const auto& r : told) {
      if (!r.queue) continue;
      auto weak = r.observer;
      // Captures the weak pointer, so a waiting report does not keep its observer alive; one that
      // dies before the queue gets here is skipped.
      r.queue->async([weak, plan] {
        auto observer = weak.lock();
        if (!observer) return;
        observer->appletDeletionProgress(0.5);
        observer->appletDeletionProgress(1.0);
        // A scripted failure still passes through 0.5 and 1.0 first; just this last call differs.
        observer->appletDeletionFinished(plan.succeeds);
      });
    }
  }

  struct Registration {
    std::weak_ptr<AppletDeletionObserver> observer;
    DispatchQueueRef queue;
  };
  // A field as it stands, read under the lock the setters take.
  template <typename T>
  T locked(const T& field) {
    // Returning by value matters: the copy is complete before the guard releases the mutex, so the
    // caller holds no reference into guarded state.
    std::lock_guard lock(mutex);
    return field;
  }

  std::mutex mutex;
  std::vector<Registration> observers;
  std::vector<std::string> asked;
  SimulatedSecureElementService::DeletionScript script;
  std::optional<Element> embedded;
  std::vector<Element> all;
  bool expressAccess = false;
  bool genericTypeA = false;
  uint64_t technologies = 0;
};

SimulatedSecureElementService::SimulatedSecureElementService() : backend_(std::make_shared<Backend>()) {}

void SimulatedSecureElementService::setEmbeddedSecureElement(
    std::optional<SecureElementService::Element> element) {
  backend_.set(&Backend::embedded, std::move(element));
}

void SimulatedSecureElementService::setHardwareManagerSecureElements(
    std::vector<SecureElementService::Element> elements) {
  backend_.set(&Backend::all, std::move(elements));
}

void SimulatedSecureElementService::setSupportsExpressModeForAccess(bool on) {
  backend_.set(&Backend::expressAccess, on);
}

void SimulatedSecureElementService::setSupportsGenericTypeAExpressMode(bool on) {
  backend_.set(&Backend::genericTypeA, on);
}

void SimulatedSecureElementService::setDeletionScript(DeletionScript script) {
  backend_.set(&Backend::script, script);
}

std::vector<std::string> SimulatedSecureElementService::requests() const {
  return backend_.read(&Backend::asked);
}

size_t SimulatedSecureElementService::observerCount() const {
  // Counts entries, including those whose observer has died but which no unregister call has swept
  // out yet.
  std::lock_guard lock(backend_->mutex);
  return backend_->observers.size();
}

void SimulatedSecureElementService::setSupportedTechnologies(uint64_t mask) {
  backend_.set(&Backend::technologies, mask);
}

}  // namespace platform::secureelement::sim
