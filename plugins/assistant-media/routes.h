#pragma once

// Route identifiers: the host's hashed form and the media-remote service's own, the
// endpoints behind them, and the watch facts that destination resolution needs. Every
// function blocks its caller for bounded waits.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/mediaremote/mediaremote.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"

// The hashed identifier the host uses for this device's own group.
inline constexpr const char* kQDAssistantLocalDeviceHashedUID = "LOCAL_DEVICE";

// Endpoint features the plug-in asks for.
inline constexpr uint32_t kQDAssistantEndpointFeaturesAudio = 1;
inline constexpr uint32_t kQDAssistantEndpointFeaturesRemoteControl = 8;

// Bits of the audio-routing word.
inline constexpr uint32_t kQDAssistantAudioRoutingPickedVirtualRoute = 1u << 0;
inline constexpr uint32_t kQDAssistantAudioRoutingWirelessChipRouteAvailable = 1u << 8;
inline constexpr uint32_t kQDAssistantAudioRoutingSpeakerRouteEnabled = 1u << 16;

// Decoded identifier -> hashed identifier.
using QDAssistantDecodedRouteMap = std::map<std::string, std::string>;

// Hashes through the host's security service; what answered within 5 s, in answer order.
std::vector<std::string> QDAssistantEncodeHashedRouteUIDs(const std::vector<std::string>& decodedUIDs);
// All or nothing; "LOCAL_DEVICE" is dropped first. An empty list gives an empty map.
std::optional<QDAssistantDecodedRouteMap> QDAssistantDecodeHashedRouteUIDs(
    const std::vector<std::string>& hashedUIDs);
// The keys of a decoded map, in order.
std::vector<std::string> QDAssistantDecodedUIDs(const QDAssistantDecodedRouteMap& map);

std::optional<std::string> QDAssistantGetLocalPairingIdentity(const QDAssistantFacilities& facilities);
bool QDAssistantWatchIsConnectedToCompanion(const QDAssistantFacilities& facilities);
uint32_t QDAssistantWatchGetCompanionOriginUniqueIdentifier();
// The block gets the companion origin or nullptr, on a global queue.
void QDAssistantWatchGetCompanionOriginIfAvailable(const QDAssistantFacilities& facilities,
                                                   std::function<void(const platform::mediaremote::OriginRef&)> block);
uint32_t QDAssistantWatchGetCurrentAudioRoutingInfo(const QDAssistantFacilities& facilities);

std::vector<platform::mediaremote::EndpointRef> QDAssistantCopyEndpointsMatchingUIDs(
    const QDAssistantFacilities& facilities, const std::vector<std::string>& decodedUIDs, uint32_t features,
    platform::mediaremote::EndpointRef* outSingleEndpoint = nullptr);
std::vector<platform::mediaremote::EndpointRef> _QDAssistantCopyRemoteControlEndpointsMatchingUIDs(
    const QDAssistantFacilities& facilities, const std::vector<std::string>& decodedUIDs,
    std::vector<platform::mediaremote::OutputDeviceRef>* outOutputDevices);
std::vector<platform::mediaremote::OutputDeviceRef> QDAssistantCopyOutputDevicesMatchingUIDs(
    const QDAssistantFacilities& facilities, const std::vector<std::string>& decodedUIDs, uint32_t features,
    bool waitForAll, platform::mediaremote::EndpointRef* outEndpoint = nullptr);
std::vector<platform::mediaremote::OutputDeviceRef> QDAssistantCopyOutputDevicesMatchingUIDsFromEndpoints(
    const std::vector<platform::mediaremote::EndpointRef>& endpoints,
    const std::vector<std::string>& decodedUIDs);
bool QDAssistantConnectToEndpoint(const QDAssistantFacilities& facilities,
                                  const platform::mediaremote::EndpointRef& endpoint);
bool _QDAssistantIsAnyDeviceControllable(const std::vector<platform::mediaremote::OutputDeviceRef>& devices);
platform::mediaremote::EndpointRef _QDAssistantFindEndpointByGroupLeader(
    const std::vector<platform::mediaremote::EndpointRef>& endpoints, const std::string& decodedUID);

// The audio session to target when the features lack remote control (bit 3): the
// auxiliary session, set to playback first.
std::optional<uint32_t> QDAssistantAudioSessionForFeatures(const QDAssistantFacilities& facilities, uint32_t features);
// A text list for log lines: "( a, b )".
std::string QDAssistantDescribeList(const std::vector<std::string>& list);
std::string QDAssistantDescribeMap(const QDAssistantDecodedRouteMap& map);
std::string QDAssistantDescribeEndpoints(const std::vector<platform::mediaremote::EndpointRef>& endpoints);
std::string QDAssistantDescribeDevices(const std::vector<platform::mediaremote::OutputDeviceRef>& devices);
