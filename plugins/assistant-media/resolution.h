#pragma once

// Where a playback queue or a command plays: the requested output devices, this watch,
// or the paired phone.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mediaremote/mediaremote.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"
#include "plugins/assistant-media/destination.h"

// What the senders and resolution read of a playback-queue description; every
// description class derives from it.
class QDAssistantPlaybackQueueDescription {
 public:
  virtual ~QDAssistantPlaybackQueueDescription() = default;
  // The assistant's request identifier; none for quick play.
  virtual std::optional<std::string> contextID() const = 0;
  // A new record the caller owns; nullptr when the kind makes none.
  virtual platform::mediaremote::SystemAppPlaybackQueueRef createRemotePlaybackQueue() const = 0;
  virtual bool isRadioStationQueue() const { return false; }
};

QDAssistantMutableRemoteControlDestinationRef QDAssistantCreateResolvedDestination(
    const QDAssistantFacilities& facilities, const QDAssistantPlaybackQueueDescription* playbackQueue,
    const std::vector<std::string>& hashedRouteUIDs, bool localAllowed,
    QDAssistantMutableRemoteControlDestinationRef templateDestination);
QDAssistantMutableRemoteControlDestinationRef QDAssistantCreateRemoteControlDestination(
    const QDAssistantFacilities& facilities, const std::vector<std::string>& hashedRouteUIDs);
QDAssistantMutableRemoteControlDestinationRef QDAssistantCreateRemoteControlDestinationForBundleIdentifier(
    const QDAssistantFacilities& facilities, const std::vector<std::string>& hashedRouteUIDs,
    const std::optional<std::string>& bundleIdentifier);
