#include "platform/store/sim/simulated_store.h"

#include "platform/notificationcenter/notification_center.h"

namespace platform::store::sim {

class SimulatedStore::Backend : public StoreServices {
 public:
  uint64_t activeStoreAccountDSID() override {
    std::lock_guard lock(mutex_);
    return dsid_;
  }
  bool isMusicSubscriber() override {
    std::lock_guard lock(mutex_);
    ++subscriberQueries_;
    return subscriber_;
  }
  uint64_t cloudLibraryAccountID() override {
    std::lock_guard lock(mutex_);
    return cloudLibrary_;
  }
  uint64_t cloudMusicLibraryAccountID() override {
    std::lock_guard lock(mutex_);
    return cloudMusic_;
  }
  void loadBag(DispatchQueueRef queue, std::function<void(Value, ErrorRef)> completion) override {
    Value bag;
    ErrorRef error;
    {
      std::lock_guard lock(mutex_);
      ++bagLoads_;
      bag = bag_;
      error = bagError_;
    }
    queue->async([completion, bag, error] { completion(bag, error); });
  }
  void performSignedRequest(const URLRequest& request, DispatchQueueRef queue,
                            std::function<void(std::optional<Data>, ErrorRef)> completion) override {
    std::optional<Data> body;
    ErrorRef error;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (auto f = failures_.find(request.url); f != failures_.end()) {
        error = f->second;
      } else if (auto p = pages_.find(request.url); p != pages_.end()) {
        body = Data(p->second.begin(), p->second.end());
      } else {
        error = Error::withDescription(kLoadErrorDomain, kLoadErrorNotConnected, "The store cannot be reached.");
      }
    }
    queue->async([completion, body, error] { completion(body, error); });
  }

  mutable std::mutex mutex_;
  Value bag_ = Value(Value::Dictionary{});
  ErrorRef bagError_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, ErrorRef> failures_;
  uint64_t dsid_ = 0;
  bool subscriber_ = false;
  uint64_t cloudLibrary_ = 0, cloudMusic_ = 0;
  std::vector<URLRequest> requests_;
  size_t bagLoads_ = 0;
  size_t subscriberQueries_ = 0;
};

SimulatedStore::SimulatedStore() : backend_(std::make_shared<Backend>()) {
  previous_ = detail::installStoreServices(backend_);
}
SimulatedStore::~SimulatedStore() { detail::installStoreServices(previous_); }

void SimulatedStore::setBag(Value bag) {
  std::lock_guard lock(backend_->mutex_);
  backend_->bag_ = std::move(bag);
  backend_->bagError_ = nullptr;
}
void SimulatedStore::setBagError(ErrorRef error) {
  std::lock_guard lock(backend_->mutex_);
  backend_->bagError_ = std::move(error);
}
void SimulatedStore::setPage(const std::string& url, std::string body) {
  std::lock_guard lock(backend_->mutex_);
  backend_->failures_.erase(url);
  backend_->pages_[url] = std::move(body);
}
void SimulatedStore::setFailure(const std::string& url, ErrorRef error) {
  std::lock_guard lock(backend_->mutex_);
  backend_->failures_[url] = std::move(error);
}
void SimulatedStore::removePage(const std::string& url) {
  std::lock_guard lock(backend_->mutex_);
  backend_->pages_.erase(url);
  backend_->failures_.erase(url);
}
void SimulatedStore::setActiveStoreAccountDSID(uint64_t dsid) {
  {
    std::lock_guard lock(backend_->mutex_);
    if (backend_->dsid_ == dsid) return;
    backend_->dsid_ = dsid;
  }
  NotificationCenter::defaultCenter()->postNotificationName_userInfo(kAccountStoreDidChangeNotification);
}
void SimulatedStore::setMusicSubscriber(bool subscriber) {
  {
    std::lock_guard lock(backend_->mutex_);
    if (backend_->subscriber_ == subscriber) return;
    backend_->subscriber_ = subscriber;
  }
  NotificationCenter::defaultCenter()->postNotificationName_userInfo(kSubscriptionStatusDidChangeNotification);
}
void SimulatedStore::setCloudAccountIDs(uint64_t library, uint64_t musicLibrary) {
  std::lock_guard lock(backend_->mutex_);
  backend_->cloudLibrary_ = library;
  backend_->cloudMusic_ = musicLibrary;
}
void SimulatedStore::setInitialAccount(uint64_t dsid, bool subscriber) {
  std::lock_guard lock(backend_->mutex_);
  backend_->dsid_ = dsid;
  backend_->subscriber_ = subscriber;
}
std::vector<URLRequest> SimulatedStore::requests() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->requests_;
}
size_t SimulatedStore::bagLoads() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->bagLoads_;
}
size_t SimulatedStore::subscriberQueries() const {
  std::lock_guard lock(backend_->mutex_);
  return backend_->subscriberQueries_;
}
void SimulatedStore::clearRecords() {
  std::lock_guard lock(backend_->mutex_);
  backend_->requests_.clear();
  backend_->bagLoads_ = 0;
  backend_->subscriberQueries_ = 0;
}

}  // namespace platform::store::sim
