/*
 * Reads single values from the store's URL bag, turning an asynchronous load into a blocking call.
 * Each public getter passes its key and expected type to valueForKey, which loads a bag through
 * _bagWithError and wraps the result or the failure.
 */
#include "plugins/store-accounts/qtv_bag_zuvio_accounts.h"

#include "platform/dispatch/semaphore.h"
#include "plugins/store-accounts/exports.h"

using platform::ErrorRef;
using platform::store::BagValue;
using platform::store::BagValueRef;

const char* const kBagKeyAccountFlags = "account-flags";
const char* const kBagKeyTrustedDomains = "trustedDomains";
const char* const kBagKeyOrvixMusicDeviceOfferDeepLink = "orvixMusicDeviceOfferDeepLink";
const char* const kBagKeyNuvariDeviceOfferDeepLink = "NuvariDeviceOfferDeepLink";

platform::store::URLBagRef QTVBag_ZuvioAccounts::_bagWithError(ErrorRef* error) {
  auto operation = platform::store::URLBagLoadOperation::create(0);
  auto loaded = platform::DispatchSemaphore::create(0);
  // Captures the semaphore by value, so a load finishing after the timeout still signals a living
  // object.
  operation->setCompletion([loaded](const platform::store::URLBagRef&, const ErrorRef&) {
    loaded->signal();
  });
  storeServices_->mainOperationQueue()->addOperation(operation);
  // In nanoseconds: 60 * 1e9 is 60,000,000,000.
  const auto timeout = static_cast<int64_t>(kBagLoadTimeoutSeconds * 1e9);
  if (!loaded->wait(timeout)) {
    if (error) {
      *error = platform::Error::make(platform::mediaservices::kErrorDomain,
                                     platform::mediaservices::kErrorTimedOut);
    }
  } else if (error) {
    *error = operation->error();
  }
  return operation->bag();
}

BagValueRef QTVBag_ZuvioAccounts::valueForKey(const std::string& key, int valueType) {
  ErrorRef loadError;
  auto bag = _bagWithError(&loadError);
  // The bag is tested before the error, so a bag that is there is used in any case.
  if (bag) {
    const platform::Value* value = bag->valueForKey(key);
    // A key missing from a loaded bag is no failure: the result has no value and no error.
    return BagValue::frozenValue(key, value ? std::optional<platform::Value>(*value) : std::nullopt,
                                 valueType);
  }
  platform::Value::Dictionary userInfo;
  // The cause, a timeout or the load's own error, travels beneath the general one, so callers can
  // tell them apart.
  if (loadError) userInfo[platform::Value(platform::ErrorKey::kUnderlyingError)] = platform::Value(loadError);
  return BagValue::failingValue(
      key, valueType,
      platform::Error::make(platform::mediaservices::kErrorDomain,
                            platform::mediaservices::kErrorBagValueUnavailable, std::move(userInfo)));
}

BagValueRef QTVBag_ZuvioAccounts::accountFlagsURL() {
  return valueForKey(kBagKeyAccountFlags, platform::store::kBagValueTypeURL);
}
BagValueRef QTVBag_ZuvioAccounts::trustedDomains() {
  return valueForKey(kBagKeyTrustedDomains, platform::store::kBagValueTypeArray);
}
BagValueRef QTVBag_ZuvioAccounts::orvixMusicDeviceOfferDeepLink() {
  return valueForKey(kBagKeyOrvixMusicDeviceOfferDeepLink, platform::store::kBagValueTypeURL);
}
BagValueRef QTVBag_ZuvioAccounts::NuvariDeviceOfferDeepLink() {
  return valueForKey(kBagKeyNuvariDeviceOfferDeepLink, platform::store::kBagValueTypeURL);
}
