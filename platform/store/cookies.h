#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/accounts/account.h"

namespace platform::store {

// The store's shared cookie store.
class StoreCookieServices {
 public:
  virtual ~StoreCookieServices() = default;
  // A cookie's value for an account; nullopt when it has none.
  virtual std::optional<std::string> cookieValue(const std::string& name, uint64_t dsid) = 0;
  virtual void removeCookiesForAccount(const accounts::AccountRef& account, const std::string& logKey) = 0;
};

}  // namespace platform::store
