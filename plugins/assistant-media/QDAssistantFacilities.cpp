#include "plugins/assistant-media/QDAssistantFacilities.h"

#include "platform/runtime/wiring.h"

QDAssistantFacilities QDAssistantFacilities::inForce() {
  QDAssistantFacilities facilities;
  facilities.mediaRemote = platform::mediaremote::MediaRemote::shared();
  facilities.mediaLibrary = platform::medialibrary::MediaLibrary::shared();
  facilities.playbackDefaults = platform::medialibrary::PlaybackDefaults::shared();
  facilities.storeServices = platform::store::StoreServices::shared();
  facilities.deviceAttributes = platform::deviceattributes::DeviceAttributes::shared();
  facilities.networkObserver = platform::networkmonitor::NetworkObserver::shared();
  facilities.companionLinkStatus = platform::mediaremote::CompanionLinkStatus::shared();
  facilities.audioRoutingManager = platform::mediaremote::AudioRoutingManager::shared();
  facilities.radioService = platform::radioservice::RadioService::shared();
  facilities.mediaSync = platform::mediasync::MediaSyncService::shared();
  return facilities;
}

void QDAssistantFacilities::requireAll() const {
  VESK_REQUIRE_WIRED("QDAssistantFacilities", mediaRemote);
  VESK_REQUIRE_WIRED("QDAssistantFacilities", mediaLibrary);
  VESK_REQUIRE_WIRED("QDAssistantFacilities", playbackDefaults);
  VESK_REQUIRE_WIRED("QDAssistantFacilities", storeServices);
  VESK_REQUIRE_WIRED("QDAssistantFacilities", deviceAttributes);
}
