/*
 * Builds shared errors and renders them as text. Everything beyond domain and code sits in the
 * user-info dictionary, so the message and the underlying error are looked up there by key on each
 * call. Of the two renderings, description() prints those values and safeDescription() leaves them
 * out.
 */
#include "platform/runtime/error.h"

#include <utility>

namespace platform {

Error::Error(std::string domain, int64_t code, Value::Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

ErrorRef Error::make(std::string domain, int64_t code, Value::Dictionary userInfo) {
  return std::make_shared<const Error>(std::move(domain), code, std::move(userInfo));
}

ErrorRef Error::withDescription(std::string domain, int64_t code, std::string description) {
  Value::Dictionary info;
  info.emplace(Value(ErrorKey::kLocalizedDescription), Value(std::move(description)));
  return make(std::move(domain), code, std::move(info));
}

const Value* Error::userInfoValue(std::string_view key) const {
  auto it = userInfo_.find(Value(key));
  return it == userInfo_.end() ? nullptr : &it->second;
}

std::string Error::localizedDescription() const {
  if (const Value* v = userInfoValue(ErrorKey::kLocalizedDescription)) {
    // A description stored as another kind of value is passed over, and the generic text below is
    // used.
    if (const std::string* s = v->asString()) return *s;
  }
  return "The operation couldn't be completed. (" + domain_ + " error " +
         std::to_string(code_) + ".)";
}

ErrorRef Error::underlyingError() const {
  const Value* v = userInfoValue(ErrorKey::kUnderlyingError);
  return v ? v->asError() : nullptr;
}

std::string Error::description() const {
  std::string out = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                    localizedDescription() + "\" UserInfo={";
  bool first = true;
  for (const auto& [key, value] : userInfo_) {
    if (!first) out += ", ";
    first = false;
    // Null for a key that is not a string, which then prints through its own description.
    const std::string* name = key.asString();
    out += name ? *name : key.description();
    out += "=";
    out += value.description();
  }
  out += "}";
  return out;
}

std::string Error::safeDescription() const {
  std::string out = domain_ + ":" + std::to_string(code_);
  // Recurses down the chain until no underlying error is found: A:1 wrapping B:2 gives "A:1 <-
  // B:2".
  if (ErrorRef underlying = underlyingError()) out += " <- " + underlying->safeDescription();
  return out;
}

}  // namespace platform
