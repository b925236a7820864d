#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

namespace platform::store {

// Failures of the store's own bag loads.
inline constexpr const char* kBagErrorDomain = "com.orvix.zuviostore";
inline constexpr int64_t kErrorBagUnavailable = 1;

// The store's URL bag: keyed values the store server publishes.
class URLBag {
 public:
  explicit URLBag(Value::Dictionary values) : values_(std::move(values)) {}
  const Value::Dictionary& values() const { return values_; }
  // The bag as one dictionary value, for key paths into it.
  Value dictionaryValue() const { return Value(values_); }
  const Value* valueForKey(const std::string& key) const;
  // The value as a URL: a string starting with "https://" or "http://"; nullopt otherwise.
  std::optional<std::string> urlForKey(const std::string& key) const;

 private:
  Value::Dictionary values_;
};
using URLBagRef = std::shared_ptr<const URLBag>;

// Where a client gets the bag.
class StoreBagServices {
 public:
  virtual ~StoreBagServices() = default;
  // The bag of a bag type, loaded if needed; nullptr and an error when it cannot be had.
  using BagCompletion = std::function<void(URLBagRef bag, ErrorRef error)>;
  virtual void loadBag(int64_t bagType, DispatchQueueRef queue, BagCompletion completion) = 0;
  // The bag of a bag type as the store has it now, without loading; nullptr when none.
  virtual URLBagRef urlBagForType(int64_t bagType) = 0;
};

// Loads the bag of a bag context, waiting on the operation's thread; bag() or error() hold the
// outcome when it has finished, and the completion, if any, runs at the end of main().
class URLBagLoadOperation : public Operation {
 public:
  using Completion = std::function<void(const URLBagRef&, const ErrorRef&)>;
  static std::shared_ptr<URLBagLoadOperation> create(int bagContextType);
  void setCompletion(Completion completion);
  void main() override;
  URLBagRef bag() const;
  ErrorRef error() const;

 private:
  explicit URLBagLoadOperation(int bagContextType) : contextType_(bagContextType) {}
  int contextType_;
  Completion completion_;
  mutable std::mutex mutex_;
  URLBagRef bag_;
  ErrorRef error_;
};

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

}  // namespace platform::store
