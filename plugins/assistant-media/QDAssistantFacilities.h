#pragma once

// The platform facilities the media plug-in's handlers use. The bundle's entry makes it
// once from the facilities in force, checks it whole and hands it to every handler class
// it registers; the handlers hand it on to the helpers they call.

#include <memory>
#include <utility>

#include "platform/deviceattributes/deviceattributes.h"
#include "platform/medialibrary/medialibrary.h"
#include "platform/medialibrary/playback_defaults.h"
#include "platform/mediaremote/mediaremote.h"
#include "platform/mediasync/mediasync.h"
#include "platform/networkmonitor/network_observer.h"
#include "platform/radioservice/radioservice.h"
#include "platform/runtime/facilities.h"
#include "platform/store/store.h"

#define QD_ASSISTANT_FACILITIES(required, optional)                                \
  required(platform::mediaremote::MediaRemote, mediaRemote)                        \
  required(platform::medialibrary::MediaLibrary, mediaLibrary)                     \
  required(platform::medialibrary::PlaybackDefaults, playbackDefaults)             \
  required(platform::store::StoreServices, storeServices)                          \
  required(platform::deviceattributes::DeviceAttributes, deviceAttributes)         \
  /* A host may lack these; the handlers read a missing one as "not available". */ \
  optional(platform::networkmonitor::NetworkObserver, networkObserver)             \
  optional(platform::mediaremote::CompanionLinkStatus, companionLinkStatus)        \
  optional(platform::mediaremote::AudioRoutingManager, audioRoutingManager)        \
  optional(platform::radioservice::RadioService, radioService)                     \
  optional(platform::mediasync::MediaSyncService, mediaSync)

struct QDAssistantFacilities {
  // A member a line; inForce() reads each from the facility in force, requireAll() stops
  // the process naming the first required one missing.
  VESK_FACILITIES(QDAssistantFacilities, QD_ASSISTANT_FACILITIES)
};

// The base of a handler class: Base (a command or sync handler) made with the facilities.
template <typename Base>
class QDAssistantHandlerWith : public Base {
 public:
  explicit QDAssistantHandlerWith(QDAssistantFacilities facilities) : facilities_(std::move(facilities)) {}

 protected:
  QDAssistantFacilities facilities_;
};
