/*
 * Picks where a command or playback queue goes by filling in one mutable destination: first its
 * output device identifiers, then its origin. The two short entry points both end in
 * QDAssistantCreateResolvedDestination, with either no template or one that already carries a
 * bundle identifier and decoded devices. The origin is this watch's own when local play is allowed
 * and a local audio route shows, otherwise the companion's. A null result means that the
 * identifiers did not decode or that no origin could be had.
 */
#include "plugins/assistant-media/resolution.h"

#include "platform/dispatch/semaphore.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/routes.h"

using platform::mediaremote::MediaRemote;
using platform::mediaremote::OriginRef;

QDAssistantMutableRemoteControlDestinationRef QDAssistantCreateResolvedDestination(
    const QDAssistantFacilities& facilities, const QDAssistantPlaybackQueueDescription* playbackQueue,
    const std::vector<std::string>& hashedRouteUIDs, bool localAllowed,
    QDAssistantMutableRemoteControlDestinationRef templateDestination) {
  auto destination = std::move(templateDestination);
  // hashedRouteUIDs is read only when no template came in; a caller that passes a template must
  // have set its devices itself.
  if (!destination) {
    destination = QDAssistantMutableRemoteControlDestination::systemMediaApplicationDestination(facilities);
    auto decoded = QDAssistantDecodeHashedRouteUIDs(hashedRouteUIDs);
    // A failed decode ends resolution here; an empty list is not a failure and sets an empty
    // device list.
    if (!decoded) return nullptr;
    destination->setOutputDeviceUIDs(QDAssistantDecodedUIDs(*decoded));
  }
  const auto& log = QDAssistantLog();
  const bool companionConnected = QDAssistantWatchIsConnectedToCompanion(facilities);
  log->logDefault("Tickos: companion connection status = %s",
                  companionConnected ? "✓ Companion connected" : "✖ Companion disconnected");
  const uint32_t routing = QDAssistantWatchGetCurrentAudioRoutingInfo(facilities);
  auto yesNo = [routing](uint32_t bit) { return (routing & bit) ? "YES" : "NO"; };
  log->logDefault(
      "Tickos: audio routing info = {\n    hasPickedVirtualAudioRoute = %s\n    hasAvailableJ4Route = %s\n    "
      "speakerRouteEnabled = %s\n}",
      yesNo(kQDAssistantAudioRoutingPickedVirtualRoute), yesNo(kQDAssistantAudioRoutingWirelessChipRouteAvailable),
      yesNo(kQDAssistantAudioRoutingSpeakerRouteEnabled));
  const uint32_t localBits = kQDAssistantAudioRoutingPickedVirtualRoute |
                             kQDAssistantAudioRoutingWirelessChipRouteAvailable |
                             kQDAssistantAudioRoutingSpeakerRouteEnabled;
  // One local bit is enough, and the local origin wins even with the companion connected: with
  // only the speaker bit set, routing is 0x10000 and the test passes. If localAllowed is false,
  // the same word falls through to the companion check.
  if (localAllowed && (routing & localBits)) {
    log->logDefault("Tickos: Using local origin");
    if (playbackQueue && playbackQueue->isRadioStationQueue()) {
      destination->setAppBundleID(std::string(QDAssistantWatchRadioApplicationIdentifier));
    }
    destination->setOrigin(facilities.mediaRemote->localOrigin());
  } else if (companionConnected) {
    log->logDefault("Tickos: Attempting to fetch companion origin for dispatch");
    auto handoff = QDAssistantHandoff<OriginRef>::create();
    QDAssistantWatchGetCompanionOriginIfAvailable(facilities,
                                                  [handoff](const OriginRef& origin) { handoff->offer(origin); });
    // The lookup answers through a callback, so the handoff turns it into a blocking wait. No
    // answer and a null origin both come out as null and drop the destination.
    OriginRef origin = handoff->wait(-1).value_or(nullptr);
    if (origin) {
      log->logDefault("Tickos: Found companion origin: %{public}@", origin);
      destination->setOrigin(origin);
    } else {
      log->logDefault("Tickos: Companion origin not found. Returning no origin.");
      destination = nullptr;
    }
  } else {
    log->logError("Tickos: Companion origin not connected. Returning no origin.");
    destination = nullptr;
  }
  if (destination) {
    log->logDefault("Resolved destination: %{public}@", destination);
  } else {
    log->logDefault("Unable to resolve destination");
  }
  return destination;
}

QDAssistantMutableRemoteControlDestinationRef QDAssistantCreateRemoteControlDestination(
    const QDAssistantFacilities& facilities, const std::vector<std::string>& hashedRouteUIDs) {
  return QDAssistantCreateResolvedDestination(facilities, nullptr, hashedRouteUIDs, true, nullptr);
}

QDAssistantMutableRemoteControlDestinationRef QDAssistantCreateRemoteControlDestinationForBundleIdentifier(
    const QDAssistantFacilities& facilities, const std::vector<std::string>& hashedRouteUIDs,
    const std::optional<std::string>& bundleIdentifier) {
  if (!bundleIdentifier || bundleIdentifier->empty()) {
    return QDAssistantCreateResolvedDestination(facilities, nullptr, hashedRouteUIDs, true, nullptr);
  }
  // The devices are decoded here because a non-null template makes the resolver skip that step;
  // without it they would never reach the destination.
  auto destination = std::make_shared<QDAssistantMutableRemoteControlDestination>(*bundleIdentifier);
  auto decoded = QDAssistantDecodeHashedRouteUIDs(hashedRouteUIDs);
  if (!decoded) return nullptr;
  destination->setOutputDeviceUIDs(QDAssistantDecodedUIDs(*decoded));
  return QDAssistantCreateResolvedDestination(facilities, nullptr, hashedRouteUIDs, true, destination);
}
