#include "platform/store/store.h"

#include <mutex>

namespace platform::store {

namespace {

class DefaultStore : public StoreServices {
 public:
  uint64_t activeStoreAccountDSID() override { return 0; }
  bool isMusicSubscriber() override { return false; }
  uint64_t cloudLibraryAccountID() override { return 0; }
  uint64_t cloudMusicLibraryAccountID() override { return 0; }
  void loadBag(DispatchQueueRef queue, std::function<void(Value, ErrorRef)> completion) override {
    queue->async([completion] { completion(Value(Value::Dictionary{}), nullptr); });
  }
  void performSignedRequest(const URLRequest&, DispatchQueueRef queue,
                            std::function<void(std::optional<Data>, ErrorRef)> completion) override {
    queue->async([completion] {
      completion(std::nullopt, Error::withDescription(kLoadErrorDomain, kLoadErrorNotConnected,
                                                      "The store cannot be reached."));
    });
  }
};

std::mutex& servicesMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<StoreServices>& servicesSlot() {
  static std::shared_ptr<StoreServices> s = std::make_shared<DefaultStore>();
  return s;
}

}  // namespace

std::shared_ptr<StoreServices> storeServices() {
  std::lock_guard lock(servicesMutex());
  return servicesSlot();
}

namespace detail {
std::shared_ptr<StoreServices> installStoreServices(std::shared_ptr<StoreServices> services) {
  std::lock_guard lock(servicesMutex());
  auto previous = servicesSlot();
  servicesSlot() = services ? std::move(services) : std::make_shared<DefaultStore>();
  return previous;
}
}  // namespace detail

}  // namespace platform::store
