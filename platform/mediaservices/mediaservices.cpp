#include "platform/mediaservices/mediaservices.h"

#include <mutex>

#include "platform/runtime/format.h"

namespace platform::mediaservices {

BagValueRef BagValue::frozenValue(std::string key, std::optional<Value> value, int valueType) {
  std::shared_ptr<BagValue> v(new BagValue());
  v->key_ = std::move(key);
  v->value_ = std::move(value);
  v->valueType_ = valueType;
  return v;
}

BagValueRef BagValue::failingValue(std::string key, int valueType, ErrorRef error) {
  std::shared_ptr<BagValue> v(new BagValue());
  v->key_ = std::move(key);
  v->valueType_ = valueType;
  v->error_ = std::move(error);
  return v;
}

std::string BagValue::description() const {
  if (error_) return format("<BagValue key = %@ | type = %d | error = %@>", key_, valueType_, error_->safeDescription());
  return format("<BagValue key = %@ | type = %d | value = %@>", key_, valueType_,
                value_ ? value_->description() : std::string("(null)"));
}

namespace {

DispatchQueueRef completionQueue() {
  static const auto queue = DispatchQueue::create("com.orvix.MediaServices.accounts");
  return queue;
}

class HostMediaServices : public MediaServices {
 public:
  std::optional<Value> accountFlagsForAccount(const accounts::AccountRef& account) override {
    const Value* flags = account ? account->accountPropertyForKey(storeaccounts::kPropertyAccountFlags) : nullptr;
    if (!flags) return std::nullopt;
    return *flags;
  }
  // No store server is reachable from this host: nothing is ever sent.
  bool postAccountFlagsForAccount(const accounts::AccountRef&,
                                  const std::shared_ptr<AccountBagContract>&) override {
    return false;
  }
  void authenticateAccount(const accounts::AccountRef&, const AuthenticationOptions&,
                           AuthenticationCompletion completion) override {
    if (!completion) return;
    completionQueue()->async([completion] {
      completion(false, Error::make(storeaccounts::kErrorDomain, storeaccounts::kErrorBagUnavailable));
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

storeaccounts::LogConfigRef logConfigForAccountsPlugin() {
  static const storeaccounts::LogConfigRef config =
      std::make_shared<storeaccounts::LogConfig>("com.orvix.MediaServices", "AccountsPlugin");
  return config;
}

}  // namespace platform::mediaservices
