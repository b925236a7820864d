#pragma once

#include <memory>

#include "platform/accounts/identity.h"
#include "platform/mediaservices/mediaservices.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/facilities.h"
#include "platform/store/store.h"

// The platform facilities the store-account plug-in uses, handed to its principal's and
// its bag's constructors. The bundle's entry makes it once from the facilities in force
// and checks it whole; a test makes it over its simulations.
#define ZUQ_FACILITIES(required, optional)                                           \
  required(platform::store::StoreServices, storeServices)                            \
  required(platform::PreferencesStore, preferences)                                  \
  required(platform::mediaservices::MediaServices, mediaServices)                    \
  required(platform::accounts::IdentityAuthenticationController, identityController, \
           platform::accounts::IdentityAuthenticationController::create())

struct ZUQFacilities {
  // A member a line; inForce() reads each from the facility in force, requireAll() stops
  // the process naming the first required one missing.
  VESK_FACILITIES(ZUQFacilities, ZUQ_FACILITIES)
};
