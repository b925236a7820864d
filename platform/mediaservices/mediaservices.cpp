/*
 * Provides the media-services backend for a host without a store server, and the slot that creates
 * it on demand. Flags are read straight from the account, posts report false, and an
 * authentication fails with a bag-unavailable error delivered through one private queue.
 */
#include "platform/mediaservices/mediaservices.h"

#include "platform/store/account.h"

namespace platform::mediaservices {

namespace {

// The function-local static creates the queue once, at first use and thread-safely, so all
// completions share it.
DispatchQueueRef completionQueue() {
  static const auto queue = DispatchQueue::create("com.orvix.MediaServices.accounts");
  return queue;
}

class HostMediaServices : public MediaServices {
 public:
  std::optional<Value> accountFlagsForAccount(const accounts::AccountRef& account) override {
    // A null account is answered like an account without the property: both end in nullopt.
    const Value* flags = account ? account->accountPropertyForKey(store::kPropertyAccountFlags) : nullptr;
    if (!flags) return std::nullopt;
    return *flags;
  }
  // No store server is reachable from this host: nothing is ever sent.
  bool postAccountFlagsForAccount(const accounts::AccountRef&,
                                  const std::shared_ptr<store::AccountBagContract>&) override {
    return false;
  }
  void authenticateAccount(const accounts::AccountRef&, const AuthenticationOptions&,
                           AuthenticationCompletion completion) override {
    if (!completion) return;
    // Queued rather than called directly, so the completion never runs on the caller's stack,
    // where the caller might still hold a lock.
    completionQueue()->async([completion] {
      completion(false, Error::make(store::kBagErrorDomain, store::kErrorBagUnavailable));
    });
  }
};

}  // namespace

platform::Slot<MediaServices>& MediaServices::slot() {
  static platform::Slot<MediaServices> slot("MediaServices", [] { return std::make_shared<HostMediaServices>(); });
  return slot;
}

store::LogConfigRef logConfigForAccountsPlugin() {
  static const store::LogConfigRef config =
      std::make_shared<store::LogConfig>("com.orvix.MediaServices", "AccountsPlugin");
  return config;
}

}  // namespace platform::mediaservices
