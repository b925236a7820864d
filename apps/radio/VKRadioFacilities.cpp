#include "apps/radio/VKRadioFacilities.h"

#include "platform/runtime/wiring.h"

namespace {
template <typename T>
std::shared_ptr<T> unowned(T& instance) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &instance);
}
}  // namespace

VKRadioFacilities VKRadioFacilities::inForce() {
  VKRadioFacilities facilities;
  facilities.store = platform::store::StoreServices::shared();
  facilities.preferences = platform::PreferencesStore::shared();
  facilities.notificationCenter = platform::NotificationCenter::shared();
  facilities.mediaBackend = platform::mediaplayer::MediaBackend::shared();
  facilities.metricsReporter = unowned(platform::mediaui::MetricsReporter::shared());
  facilities.prewarmer = unowned(platform::mediaui::Prewarmer::shared());
  facilities.snapshotManager = unowned(platform::mediaui::SnapshotManager::shared());
  facilities.artworkDataSource = unowned(platform::mediaui::StoreArtworkDataSource::shared());
  facilities.environmentMonitor = unowned(platform::networkmonitor::EnvironmentMonitor::shared());
  facilities.playbackAppController = unowned(platform::mediaui::PlaybackAppController::shared());
  facilities.playbackController = unowned(platform::mediaplayer::PlaybackController::shared());
  return facilities;
}

void VKRadioFacilities::requireAll() const {
  VESK_REQUIRE_WIRED("VKRadioFacilities", store);
  VESK_REQUIRE_WIRED("VKRadioFacilities", preferences);
  VESK_REQUIRE_WIRED("VKRadioFacilities", notificationCenter);
  VESK_REQUIRE_WIRED("VKRadioFacilities", mediaBackend);
  VESK_REQUIRE_WIRED("VKRadioFacilities", metricsReporter);
  VESK_REQUIRE_WIRED("VKRadioFacilities", prewarmer);
  VESK_REQUIRE_WIRED("VKRadioFacilities", snapshotManager);
  VESK_REQUIRE_WIRED("VKRadioFacilities", artworkDataSource);
  VESK_REQUIRE_WIRED("VKRadioFacilities", environmentMonitor);
  VESK_REQUIRE_WIRED("VKRadioFacilities", playbackAppController);
  VESK_REQUIRE_WIRED("VKRadioFacilities", playbackController);
}
