#include "platform/mediaservices/mediaservices.h"

#include <mutex>

#include "platform/store/account.h"

namespace platform::mediaservices {

namespace {

DispatchQueueRef completionQueue() {
  static const auto queue = DispatchQueue::create("com.orvix.MediaServices.accounts");
  return queue;
}

class HostMediaServices : public MediaServices {
 public:
  std::optional<Value> accountFlagsForAccount(const accounts::AccountRef& account) override {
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
    completionQueue()->async([completion] {
      completion(false, Error::make(store::kBagErrorDomain, store::kErrorBagUnavailable));
    });
  }
};

std::mutex& servicesMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<MediaServices>& installedServices() {
  static std::shared_ptr<MediaServices> services;
  return services;
}

}  // namespace

std::shared_ptr<MediaServices> MediaServices::shared() {
  std::lock_guard<std::mutex> lock(servicesMutex());
  if (!installedServices()) installedServices() = std::make_shared<HostMediaServices>();
  return installedServices();
}

std::shared_ptr<MediaServices> MediaServices::install(std::shared_ptr<MediaServices> services) {
  std::lock_guard<std::mutex> lock(servicesMutex());
  auto previous = installedServices();
  installedServices() = std::move(services);
  return previous;
}

store::LogConfigRef logConfigForAccountsPlugin() {
  static const store::LogConfigRef config =
      std::make_shared<store::LogConfig>("com.orvix.MediaServices", "AccountsPlugin");
  return config;
}

}  // namespace platform::mediaservices
