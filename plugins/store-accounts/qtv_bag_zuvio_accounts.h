#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/mediaservices/mediaservices.h"
#include "platform/store/account.h"
#include "platform/store/store.h"
#include "platform/store/bag.h"
#include "platform/store/log_config.h"

// Answers the media-services bag contracts from the store's URL bag, loaded afresh for
// every value asked (each question may block its caller for up to 60 seconds).
class QTVBag_ZuvioAccounts : public platform::store::AccountBagContract,
                             public platform::store::DeviceOfferBagContract {
 public:
  static constexpr double kBagLoadTimeoutSeconds = 60;

  explicit QTVBag_ZuvioAccounts(std::shared_ptr<platform::store::StoreServices> storeServices)
      : storeServices_(std::move(storeServices)) {}

  platform::store::BagValueRef accountFlagsURL() override;
  platform::store::BagValueRef trustedDomains() override;
  platform::store::BagValueRef orvixMusicDeviceOfferDeepLink() override;
  platform::store::BagValueRef NuvariDeviceOfferDeepLink() override;

  // The bag of context 0, or none. On a timeout *error is the media-services timeout
  // error; on a failed load, the load's error.
  platform::store::URLBagRef _bagWithError(platform::ErrorRef* error);

  static const char* className() { return "QTVBag_ZuvioAccounts"; }

 private:
  platform::store::BagValueRef valueForKey(const std::string& key, int valueType);

  std::shared_ptr<platform::store::StoreServices> storeServices_;
};
