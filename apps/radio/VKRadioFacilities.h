#pragma once

#include <memory>

#include "platform/mediaplayer/playback.h"
#include "platform/mediaui/application.h"
#include "platform/mediaui/screens.h"
#include "platform/mediaui/ui.h"
#include "platform/networkmonitor/networkmonitor.h"
#include "platform/notificationcenter/notification_center.h"
#include "platform/prefs/preferences.h"
#include "platform/store/store.h"

// The platform facilities the radio app's classes use, handed to their constructors. The
// program's entry makes it once, after the simulations it runs on are in force, and checks it
// whole; a test fills it with its simulations.
struct VKRadioFacilities {
  std::shared_ptr<platform::store::StoreServices> store;
  std::shared_ptr<platform::PreferencesStore> preferences;
  std::shared_ptr<platform::NotificationCenter> notificationCenter;
  std::shared_ptr<platform::mediaplayer::MediaBackend> mediaBackend;
  std::shared_ptr<platform::mediaui::MetricsReporter> metricsReporter;
  std::shared_ptr<platform::mediaui::Prewarmer> prewarmer;
  std::shared_ptr<platform::mediaui::SnapshotManager> snapshotManager;
  std::shared_ptr<platform::mediaui::StoreArtworkDataSource> artworkDataSource;
  // The platform keeps these three for the life of the process and reads them itself (the
  // simulated network drives the monitor; the media UI plays through the two controllers),
  // so the app holds the platform's own, without owning them.
  std::shared_ptr<platform::networkmonitor::EnvironmentMonitor> environmentMonitor;
  std::shared_ptr<platform::mediaui::PlaybackAppController> playbackAppController;
  std::shared_ptr<platform::mediaplayer::PlaybackController> playbackController;

  static VKRadioFacilities inForce();
  // Stops the process naming the first facility missing.
  void requireAll() const;
};
