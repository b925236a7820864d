/*
 * Looks up values in a URL bag, loads a bag from inside an operation, and builds the fixed or
 * failing values that stand for one bag entry. The load turns an asynchronous request into a
 * blocking one: main() asks the store services, sleeps on a semaphore, then publishes the outcome
 * under the operation's mutex and runs the completion.
 */
#include "platform/store/bag.h"

#include <string_view>

#include "platform/runtime/format.h"
#include "platform/dispatch/semaphore.h"
#include "platform/store/store.h"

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

// Stored without the mutex, so it must be set before the operation is started.
void URLBagLoadOperation::setCompletion(Completion completion) { completion_ = std::move(completion); }

void URLBagLoadOperation::main() {
  // An operation may block its thread: it waits here for the answer, which comes on a
  // global queue so that it never needs this thread.
  struct Answer {
    std::mutex mutex;
    URLBagRef bag;
    ErrorRef error;
  };
  // Shared with the callback, so the answer and the semaphore outlive whichever side finishes
  // first.
  auto answer = std::make_shared<Answer>();
  auto answered = DispatchSemaphore::create(0);
  StoreServices::shared()->loadBag(contextType_, DispatchQueue::global(0),
                                   [answer, answered](URLBagRef bag, ErrorRef error) {
                                     {
                                       std::lock_guard lock(answer->mutex);
                                       answer->bag = std::move(bag);
                                       answer->error = std::move(error);
                                     }
                                     answered->signal();
                                   });
  // There is no timeout: main() goes on only once loadBag has called back.
  answered->wait();
  URLBagRef bag;
  ErrorRef error;
  {
    std::lock_guard lock(answer->mutex);
    bag = answer->bag;
    error = answer->error;
  }
  // Makes sure a finished load has either a bag or an error, even when the callback brought
  // neither.
  if (!bag && !error) error = Error::make(kBagErrorDomain, kErrorBagUnavailable);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bag_ = bag;
    // A bag wins: an error that arrives beside it is dropped, here and for the completion.
    error_ = bag ? nullptr : error;
  }
  // Runs after the mutex is released, so the completion may call bag() or error() without
  // deadlock.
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
  // The constructor is private, which rules out make_shared.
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
  // The error alone decides the form, so a failing value made with a null error prints as "value =
  // (null)".
  if (error_) return format("<BagValue key = %@ | type = %d | error = %@>", key_, valueType_, error_->safeDescription());
  return format("<BagValue key = %@ | type = %d | value = %@>", key_, valueType_,
                value_ ? value_->description() : std::string("(null)"));
}

}  // namespace platform::store
