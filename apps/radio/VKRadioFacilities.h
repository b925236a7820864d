#pragma once

#include <memory>

#include "platform/mediaplayer/playback.h"
#include "platform/mediaui/application.h"
#include "platform/mediaui/screens.h"
#include "platform/mediaui/ui.h"
#include "platform/networkmonitor/networkmonitor.h"
#include "platform/notificationcenter/notification_center.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/facilities.h"
#include "platform/store/store.h"

// The platform facilities the radio app's classes use, handed to their constructors. The
// program's entry makes it once, after the simulations it runs on are in force, and checks it
// whole; a test fills it with its simulations.
#define VK_RADIO_FACILITIES(required, optional)                                                \
  required(platform::store::StoreServices, store)                                              \
  required(platform::PreferencesStore, preferences)                                            \
  required(platform::NotificationCenter, notificationCenter)                                   \
  required(platform::mediaplayer::MediaBackend, mediaBackend)                                  \
  required(platform::mediaui::MetricsReporter, metricsReporter)                                \
  required(platform::mediaui::Prewarmer, prewarmer)                                            \
  required(platform::mediaui::SnapshotManager, snapshotManager)                                \
  required(platform::mediaui::StoreArtworkDataSource, artworkDataSource)                       \
  /* The platform keeps these three for the life of the process and reads them itself (the */  \
  /* simulated network drives the monitor; the media UI plays through the two controllers), */ \
  /* so the app holds the platform's own, without owning them. */                              \
  required(platform::networkmonitor::EnvironmentMonitor, environmentMonitor)                   \
  required(platform::mediaui::PlaybackAppController, playbackAppController)                    \
  required(platform::mediaplayer::PlaybackController, playbackController)

struct VKRadioFacilities {
  // A member a line; inForce() reads each from the facility in force, requireAll() stops
  // the process naming the first required one missing.
  VESK_FACILITIES(VKRadioFacilities, VK_RADIO_FACILITIES)
};
