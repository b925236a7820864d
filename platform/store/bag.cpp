#include "platform/store/bag.h"

#include <string_view>

#include "platform/runtime/format.h"
#include "platform/store/account_services.h"

namespace platform::store {

const Value* URLBag::valueForKey(const std::string& key) const {
  auto it = values_.find(Value(key));
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> URLBag::urlForKey(const std::string& key) const {
  const Value* value = valueForKey(key);
  const std::string* text = value ? value->asString() : nullptr;
  if (!text) return std::nullopt;
  for (const char* scheme : {"https://", "http://"}) {
    std::string_view prefix(scheme);
    if (text->size() > prefix.size() && text->compare(0, prefix.size(), prefix) == 0) return *text;
  }
  return std::nullopt;
}

std::shared_ptr<URLBagLoadOperation> URLBagLoadOperation::create(int bagContextType) {
  return std::shared_ptr<URLBagLoadOperation>(new URLBagLoadOperation(bagContextType));
}

void URLBagLoadOperation::setCompletion(Completion completion) { completion_ = std::move(completion); }

void URLBagLoadOperation::main() {
  ErrorRef error;
  auto bag = AccountServices::shared()->fetchBag(contextType_, &error);
  if (!bag && !error) error = Error::make(kBagErrorDomain, kErrorBagUnavailable);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bag_ = bag;
    error_ = bag ? nullptr : error;
  }
  if (completion_) completion_(bag, bag ? nullptr : error);
}

URLBagRef URLBagLoadOperation::bag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bag_;
}

ErrorRef URLBagLoadOperation::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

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

}  // namespace platform::store
