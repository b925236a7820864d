#pragma once

#include <memory>

#include "platform/accounts/identity.h"
#include "platform/mediaservices/mediaservices.h"
#include "platform/prefs/preferences.h"
#include "platform/store/store.h"

// The platform facilities the store-account plug-in uses, handed to its principal's and
// its bag's constructors. The bundle's entry makes it once from the facilities in force
// and checks it whole; a test makes it over its simulations.
struct ZUQFacilities {
  std::shared_ptr<platform::store::StoreServices> storeServices;
  std::shared_ptr<platform::PreferencesStore> preferences;
  std::shared_ptr<platform::mediaservices::MediaServices> mediaServices;
  std::shared_ptr<platform::accounts::IdentityAuthenticationController> identityController;

  static ZUQFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
