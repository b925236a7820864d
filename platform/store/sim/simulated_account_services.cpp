/*
 * Plays the account services for a test: an inner Backend implements the AccountServices
 * interface, while the outer class scripts its answers and reads back what it recorded. Both sides
 * meet in the Backend's fields, which are guarded by one mutex. The constructor installs the
 * backend and the destructor puts the previous services back, so nested simulations must end in
 * reverse order of creation. A bag load can be made to block, and it is let go either by the test
 * or by the destructor.
 */
#include "platform/store/sim/simulated_account_services.h"

#include <mutex>

#include "platform/dispatch/semaphore.h"

namespace platform::store::sim {

using accounts::AccountRef;

class SimulatedAccountServices::Backend : public AccountServices,
                                public std::enable_shared_from_this<SimulatedAccountServices::Backend> {
 public:
  class RadioModel : public RadioLibraryDataModel {
   public:
    explicit RadioModel(Backend* backend) : backend_(backend) {}
    void deleteAllData() override { backend_->record("radio deleteAllData"); }

   private:
    Backend* backend_;
  };

  // Takes the mutex itself, so a caller must have released it first; std::mutex can't be locked
  // twice by one thread.
  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(std::move(line));
  }

  bool isRunningUnitTests() override { return get(&Backend::unitTests); }
  bool accountStoreChangeNotificationsDisabled() override { return get(&Backend::notificationsDisabled); }
  bool allowsDuplicateAccounts() override { return get(&Backend::allowDuplicates); }
  bool sandboxAccountUIEnabled() override { return get(&Backend::sandboxUI); }
  void setSandboxAccountUIEnabled(bool enabled) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      sandboxUI = enabled;
    }
    record(std::string("sandboxUI ") + (enabled ? "YES" : "NO"));
  }
  std::string makeLogKey() override {
    std::lock_guard<std::mutex> lock(mutex);
    // The counter is separate from the request list: after "LK1" and "LK2", clearRequests()
    // doesn't reset it and the next key is "LK3".
    return "LK" + std::to_string(++logKeys);
  }
  std::shared_ptr<OperationQueue> mainOperationQueue() override { return queue; }
  URLBagRef fetchBag(int contextType, ErrorRef* error) override {
    // Recorded before any blocking, so a test can see that a load has arrived while it still
    // hangs.
    record("bag " + std::to_string(contextType));
    DispatchSemaphoreRef wait;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The flag check and the push share one lock. A release therefore either finds this
      // semaphore in the list or has already cleared the flag, and no load is left waiting.
      if (bagHangs) {
        wait = DispatchSemaphore::create(0);
        hangingLoads.push_back(wait);
      }
    }
    // Waits without the mutex; otherwise releaseHangingLoads() could not get in to wake it.
    if (wait) wait->wait();
    std::lock_guard<std::mutex> lock(mutex);
    // The bag is read after the wait, so a setBag() made while the load hung decides its answer.
    if (bag) return std::make_shared<URLBag>(*bag);
    if (error) *error = bagError ? bagError : Error::make(kBagErrorDomain, kErrorBagUnavailable);
    return nullptr;
  }
  OperationRef logoutOperation(const AccountRef& account, const std::string& logKey) override {
    std::string line = "logout " + account->identifier() + " [" + logKey + "]";
    // A weak reference, because the backend owns the queue: an operation waiting there with a
    // strong one would keep both alive in a cycle.
    std::weak_ptr<Backend> weak = shared_from_this();
    return Operation::withBlock([weak, line] {
      // The line is written when the operation runs, not when it is made, so a logout that is
      // never run leaves no record.
      if (auto self = weak.lock()) self->record(line);
    });
  }
  void removeCookiesForAccount(const AccountRef& account, const std::string& logKey) override {
    record("cookies " + account->identifier() + " [" + logKey + "]");
  }
  void removeSubscriptionStatusDefaultsForAccountID(const Value* accountID) override {
    // A null account ID is recorded as "subscriptionStatus (null)".
    record("subscriptionStatus " + (accountID ? accountID->description() : std::string("(null)")));
  }
  bool hasWishlistForAccountID(int64_t accountID) override {
    std::lock_guard<std::mutex> lock(mutex);
    return wishlists.count(accountID) > 0;
  }
  void deleteWishlistBackingStoreForAccountID(int64_t accountID) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Erasing an ID that isn't in the set does nothing, but the deletion is recorded all the
      // same.
      wishlists.erase(accountID);
    }
    record("wishlist delete " + std::to_string(accountID));
  }
  void syncPrivacyAcknowledgement(const AccountRef& account, const std::string& url) override {
    record("privacySync " + account->identifier() + " " + url);
  }
  std::shared_ptr<RadioLibraryDataModel> radioLibraryDataModel() override {
    if (!get(&Backend::radioInstalled)) return nullptr;
    return std::make_shared<RadioModel>(this);
  }
  std::string sharedResourcesDirectory() override {
    std::lock_guard<std::mutex> lock(mutex);
    return resourcesDirectory;
  }
  void writeFileLog(LogLevel level, const std::string& category, const std::string& text) override {
    // File-log lines have their own list, so they don't appear in requests() and clearRequests()
    // leaves them in place.
    std::lock_guard<std::mutex> lock(mutex);
    fileLines.push_back({level, category, text});
  }

  // Reads one of the bool fields, chosen by member pointer, under the mutex; like record(), it
  // must not be called with the mutex held.
  bool get(bool Backend::*field) {
    std::lock_guard<std::mutex> lock(mutex);
    return this->*field;
  }
  void set(bool Backend::*field, bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    this->*field = value;
  }
  void releaseHangingLoads() {
    std::vector<DispatchSemaphoreRef> loads;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Clearing the flag together with taking the list means that loads arriving from here on
      // don't block.
      bagHangs = false;
      loads.swap(hangingLoads);
    }
    // Each blocked load has its own semaphore and gets one signal: three waiting loads, three
    // signals. The lock is gone by now, since a woken load needs it to read the bag.
    for (auto& load : loads) load->signal();
  }

  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<FileLogLine> fileLines;
  bool unitTests = false;
  bool notificationsDisabled = false;
  bool allowDuplicates = false;
  bool sandboxUI = false;
  bool radioInstalled = false;
  bool bagHangs = false;
  std::optional<Value::Dictionary> bag;
  ErrorRef bagError;
  std::vector<DispatchSemaphoreRef> hangingLoads;
  std::set<int64_t> wishlists;
  std::string resourcesDirectory;
  uint64_t logKeys = 0;
  std::shared_ptr<OperationQueue> queue = OperationQueue::create("com.orvix.zuviostore.main.sim");
};

// backend_ is declared before previous_, so the backend exists by the time it is installed.
SimulatedAccountServices::SimulatedAccountServices()
    : backend_(std::make_shared<Backend>()), previous_(AccountServices::install(backend_)) {}

SimulatedAccountServices::~SimulatedAccountServices() {
  // The order matters: an operation blocked in a bag load would keep the queue from ever draining,
  // so loads are released first. The previous services return last, so operations still finishing
  // find this simulation in place.
  backend_->releaseHangingLoads();
  backend_->queue->waitUntilAllOperationsAreFinished();
  AccountServices::install(previous_);
}

std::vector<std::string> SimulatedAccountServices::requests() const {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  return backend_->requests;
}
void SimulatedAccountServices::clearRequests() {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  backend_->requests.clear();
}
std::vector<SimulatedAccountServices::FileLogLine> SimulatedAccountServices::fileLogLines() const {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  return backend_->fileLines;
}
void SimulatedAccountServices::setRunningUnitTests(bool on) { backend_->set(&Backend::unitTests, on); }
void SimulatedAccountServices::setChangeNotificationsDisabled(bool on) {
  backend_->set(&Backend::notificationsDisabled, on);
}
void SimulatedAccountServices::setAllowsDuplicateAccounts(bool on) { backend_->set(&Backend::allowDuplicates, on); }
// Sets the flag directly, so the test's own change leaves no "sandboxUI" line, unlike the
// interface method of the same name.
void SimulatedAccountServices::setSandboxAccountUIEnabled(bool on) { backend_->set(&Backend::sandboxUI, on); }
bool SimulatedAccountServices::sandboxAccountUIEnabled() const { return backend_->get(&Backend::sandboxUI); }
// The error counts only while there are no values; a scripted bag is returned whatever the error
// is.
void SimulatedAccountServices::setBag(std::optional<Value::Dictionary> values, ErrorRef error) {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  backend_->bag = std::move(values);
  backend_->bagError = std::move(error);
}
void SimulatedAccountServices::setBagLoadHangs(bool hangs) {
  if (!hangs) {
    backend_->releaseHangingLoads();
    return;
  }
  // Affects loads that start after this; one already past its check goes on.
  backend_->set(&Backend::bagHangs, true);
}
void SimulatedAccountServices::setWishlistAccountIDs(std::set<int64_t> ids) {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  backend_->wishlists = std::move(ids);
}
void SimulatedAccountServices::setRadioLibraryInstalled(bool installed) {
  backend_->set(&Backend::radioInstalled, installed);
}
void SimulatedAccountServices::setSharedResourcesDirectory(std::string directory) {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  backend_->resourcesDirectory = std::move(directory);
}

}  // namespace platform::store::sim
