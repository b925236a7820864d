#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/accounts/account.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"
#include "platform/store/bag.h"
#include "platform/store/log_config.h"

// The media-services framework: the account flags it sends to the store server, and its
// account authentication task.
namespace platform::mediaservices {

inline constexpr const char* kErrorDomain = "com.orvix.MediaServices";
// A bag value could not be had: the bag did not load (the load error is underlying).
inline constexpr int64_t kErrorBagValueUnavailable = 0;
// The bag did not load in time.
inline constexpr int64_t kErrorTimedOut = 1;

struct AuthenticationOptions {
  bool allowServerDialogs = true;
  int authenticationType = 0;
  bool canMakeAccountActive = true;
  std::string logKey;
};

// The media-services account code in force. The default backend is a host without a
// store server; mediaservices::sim::SimulatedMediaServices replaces it while it lives.
class MediaServices : public SlotAccessors<MediaServices> {
 public:
  using AuthenticationCompletion = std::function<void(bool success, const ErrorRef& error)>;
  virtual ~MediaServices() = default;
  static platform::Slot<MediaServices>& slot();

  // The account's flags, nullopt when it has none.
  virtual std::optional<Value> accountFlagsForAccount(const accounts::AccountRef& account) = 0;
  // Sends the account's flags to the server at the contract's account-flags URL; YES when
  // they were sent. May block while the contract loads its bag.
  virtual bool postAccountFlagsForAccount(const accounts::AccountRef& account,
                                          const std::shared_ptr<store::AccountBagContract>& contract) = 0;
  // Starts an authentication; the completion runs later on a queue of the service.
  virtual void authenticateAccount(const accounts::AccountRef& account,
                                   const AuthenticationOptions& options,
                                   AuthenticationCompletion completion) = 0;
};

// The media-services log configuration for a client.
store::LogConfigRef logConfigForAccountsPlugin();

}  // namespace platform::mediaservices
