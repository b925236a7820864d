/*
 * Implements the scripted media-services backend and the thin wrapper through which a test
 * controls it. Requests arrive at the backend through the MediaServices interface, are written
 * down as text under a mutex, and are answered with whatever result was scripted by then.
 * Authentication outcomes travel through the backend's own queue, which the wrapper hands out so
 * that a test can wait on it.
 */
#include "platform/mediaservices/sim/simulated_mediaservices.h"

#include <mutex>

#include "platform/store/account.h"

namespace platform::mediaservices::sim {

class SimulatedMediaServices::Backend : public MediaServices {
 public:
  std::optional<Value> accountFlagsForAccount(const accounts::AccountRef& account) override {
    const Value* flags = account ? account->accountPropertyForKey(store::kPropertyAccountFlags) : nullptr;
    if (!flags) return std::nullopt;
    return *flags;
  }
  bool postAccountFlagsForAccount(const accounts::AccountRef& account,
                                  const std::shared_ptr<store::AccountBagContract>& contract) override {
    // The URL is fetched before the lock is taken, because the contract may block while it loads
    // its bag and would otherwise hold up every other user of the mutex.
    auto url = contract ? contract->accountFlagsURL() : nullptr;
    auto flags = accountFlagsForAccount(account);
    std::lock_guard<std::mutex> lock(mutex);
    // Missing parts are written as "(null)": account "42" without flags, posted with a null
    // contract, records "postFlags 42 (null) (null)".
    requests.push_back("postFlags " + account->identifier() + " " +
                       (flags ? flags->description() : std::string("(null)")) + " " +
                       (url ? url->description() : std::string("(null)")));
    return postResult;
  }
  void authenticateAccount(const accounts::AccountRef& account, const AuthenticationOptions& options,
                           AuthenticationCompletion completion) override {
    ErrorRef error;
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back("authenticate " + account->identifier() +
                         " dialogs=" + (options.allowServerDialogs ? "YES" : "NO") +
                         " type=" + std::to_string(options.authenticationType) +
                         " canActivate=" + (options.canMakeAccountActive ? "YES" : "NO") + " [" +
                         options.logKey + "]");
      // Copied under the same lock as the record, so scripting another error later does not alter
      // an authentication that has already started.
      error = authError;
    }
    // The request is recorded even when there is no completion to call.
    if (!completion) return;
    // Success is derived from the error, so the two arguments cannot contradict each other.
    queue->async([completion, error] { completion(!error, error); });
  }

  // Guards the request list and the scripted answers; the queue is set at construction and is read
  // without it.
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  bool postResult = true;
  ErrorRef authError;
  DispatchQueueRef queue = DispatchQueue::create("com.orvix.MediaServices.sim");
};

SimulatedMediaServices::SimulatedMediaServices() : backend_(std::make_shared<Backend>()) {}
std::vector<std::string> SimulatedMediaServices::requests() const {
  return backend_.read(&Backend::requests);
}
void SimulatedMediaServices::setPostFlagsResult(bool result) { backend_.set(&Backend::postResult, result); }
void SimulatedMediaServices::setAuthenticationError(ErrorRef error) {
  backend_.set(&Backend::authError, std::move(error));
}
DispatchQueueRef SimulatedMediaServices::completionQueue() const { return backend_->queue; }

}  // namespace platform::mediaservices::sim
