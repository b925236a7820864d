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
#include "platform/store/store.h"

struct QDAssistantFacilities {
  std::shared_ptr<platform::mediaremote::MediaRemote> mediaRemote;
  std::shared_ptr<platform::medialibrary::MediaLibrary> mediaLibrary;
  std::shared_ptr<platform::medialibrary::PlaybackDefaults> playbackDefaults;
  std::shared_ptr<platform::store::StoreServices> storeServices;
  std::shared_ptr<platform::deviceattributes::DeviceAttributes> deviceAttributes;
  // A host may lack these; the handlers read a missing one as "not available".
  std::shared_ptr<platform::networkmonitor::NetworkObserver> networkObserver;
  std::shared_ptr<platform::mediaremote::CompanionLinkStatus> companionLinkStatus;
  std::shared_ptr<platform::mediaremote::AudioRoutingManager> audioRoutingManager;
  std::shared_ptr<platform::radioservice::RadioService> radioService;
  std::shared_ptr<platform::mediasync::MediaSyncService> mediaSync;

  static QDAssistantFacilities inForce();
  // Stops the process naming the first facility missing that every host has.
  void requireAll() const;
};

// The base of a handler class: Base (a command or sync handler) made with the facilities.
template <typename Base>
class QDAssistantHandlerWith : public Base {
 public:
  explicit QDAssistantHandlerWith(QDAssistantFacilities facilities) : facilities_(std::move(facilities)) {}

 protected:
  QDAssistantFacilities facilities_;
};
