#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/accounts/account.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"
#include "platform/storeaccounts/storeaccounts.h"

// The media-services framework: bag values and the bag contracts its account code asks,
// the account flags it sends to the server, and its account authentication task.
namespace platform::mediaservices {

inline constexpr const char* kErrorDomain = "com.orvix.MediaServices";
// A bag value could not be had: the bag did not load (the load error is underlying).
inline constexpr int64_t kErrorBagValueUnavailable = 0;
// The bag did not load in time.
inline constexpr int64_t kErrorTimedOut = 1;

// Value types of bag values.
inline constexpr int kBagValueTypeArray = 0;
inline constexpr int kBagValueTypeBool = 1;
inline constexpr int kBagValueTypeDictionary = 2;
inline constexpr int kBagValueTypeNumber = 3;
inline constexpr int kBagValueTypeString = 4;
inline constexpr int kBagValueTypeURL = 5;

// One value asked of a bag: fixed (the bag's value for the key, possibly none) or failing.
class BagValue {
 public:
  static std::shared_ptr<const BagValue> frozenValue(std::string key, std::optional<Value> value,
                                                     int valueType);
  static std::shared_ptr<const BagValue> failingValue(std::string key, int valueType,
                                                      ErrorRef error);
  const std::string& key() const { return key_; }
  int valueType() const { return valueType_; }
  const std::optional<Value>& value() const { return value_; }
  const ErrorRef& error() const { return error_; }
  std::string description() const;

 private:
  BagValue() = default;
  std::string key_;
  int valueType_ = 0;
  std::optional<Value> value_;
  ErrorRef error_;
};
using BagValueRef = std::shared_ptr<const BagValue>;

// What the media-services account code needs of a bag.
class AccountBagContract {
 public:
  virtual ~AccountBagContract() = default;
  virtual BagValueRef accountFlagsURL() = 0;
  virtual BagValueRef trustedDomains() = 0;
};
class DeviceOfferBagContract {
 public:
  virtual ~DeviceOfferBagContract() = default;
  virtual BagValueRef orvixMusicDeviceOfferDeepLink() = 0;
  virtual BagValueRef NuvariDeviceOfferDeepLink() = 0;
};

struct AuthenticationOptions {
  bool allowServerDialogs = true;
  int authenticationType = 0;
  bool canMakeAccountActive = true;
  std::string logKey;
};

// The media-services account code in force. The default backend is a host without a
// store server; mediaservices::sim::SimulatedMediaServices replaces it while it lives.
class MediaServices {
 public:
  using AuthenticationCompletion = std::function<void(bool success, const ErrorRef& error)>;
  virtual ~MediaServices() = default;
  static std::shared_ptr<MediaServices> shared();
  static std::shared_ptr<MediaServices> install(std::shared_ptr<MediaServices> services);

  // The account's flags, nullopt when it has none.
  virtual std::optional<Value> accountFlagsForAccount(const accounts::AccountRef& account) = 0;
  // Sends the account's flags to the server at the contract's account-flags URL; YES when
  // they were sent. May block while the contract loads its bag.
  virtual bool postAccountFlagsForAccount(const accounts::AccountRef& account,
                                          const std::shared_ptr<AccountBagContract>& contract) = 0;
  // Starts an authentication; the completion runs later on a queue of the service.
  virtual void authenticateAccount(const accounts::AccountRef& account,
                                   const AuthenticationOptions& options,
                                   AuthenticationCompletion completion) = 0;
};

// The media-services log configuration for a client.
storeaccounts::LogConfigRef logConfigForAccountsPlugin();

}  // namespace platform::mediaservices
