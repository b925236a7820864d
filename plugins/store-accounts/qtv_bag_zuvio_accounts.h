#pragma once

#include <memory>
#include <string>

#include "platform/mediaservices/mediaservices.h"
#include "platform/storeaccounts/storeaccounts.h"

// Answers the media-services bag contracts from the store's URL bag, loaded afresh for
// every value asked (each question may block its caller for up to 60 seconds).
class QTVBag_ZuvioAccounts : public platform::mediaservices::AccountBagContract,
                             public platform::mediaservices::DeviceOfferBagContract {
 public:
  static constexpr double kBagLoadTimeoutSeconds = 60;

  platform::mediaservices::BagValueRef accountFlagsURL() override;
  platform::mediaservices::BagValueRef trustedDomains() override;
  platform::mediaservices::BagValueRef orvixMusicDeviceOfferDeepLink() override;
  platform::mediaservices::BagValueRef NuvariDeviceOfferDeepLink() override;

  // The bag of context 0, or none. On a timeout *error is the media-services timeout
  // error; on a failed load, the load's error.
  platform::storeaccounts::URLBagRef _bagWithError(platform::ErrorRef* error);

  static const char* className() { return "QTVBag_ZuvioAccounts"; }

 private:
  platform::mediaservices::BagValueRef valueForKey(const std::string& key, int valueType);
};
