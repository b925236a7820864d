#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mediaremote/mediaremote.h"

namespace platform::mediaremote::sim {

// A scripted media-remote world for tests: while it lives, MediaRemote::shared(),
// CompanionLinkStatus::shared() and AudioRoutingManager::shared() are this. It starts
// with this device alone (local origin 0, a local endpoint without devices), the phone
// away, no routes, and every send answered with send error 0 and statuses (0).
// Answers come asynchronously on the caller's queue, after the scripted latency (virtual
// time under a TaskEnvironment); a latency below 0 means never. Every request is recorded.
class SimulatedMediaRemote {
 public:
  SimulatedMediaRemote();

  // The world.
  OriginRef localOrigin() const;
  static OriginRef makeOrigin(uint32_t uniqueIdentifier, std::string name);
  void setAvailableOrigins(std::vector<OriginRef> origins);  // default: {local}
  void setLocalEndpoint(Endpoint endpoint);  // isLocalEndpoint is forced on
  // Endpoints other than the local one, as discovery and searches find them.
  void setRemoteEndpoints(std::vector<Endpoint> endpoints);
  void setLocalPairingIdentity(std::optional<std::string> identity, double latency = 0);
  void setLocalGroupingIdentity(std::optional<std::string> identity);
  void setLocalDeviceIsGroupLeader(bool leader, double latency = 0);
  void setSystemMediaApplication(std::string displayIdentifier);
  void setLegacyMusicAppIsSystemMediaApp(bool legacy);
  void setDeviceClass(bool audioAccessory, bool setTopBox);
  void setCompanionConnected(bool connected);
  void setRoutesInformation(RoutesInformation routes, bool speakerRouteEnabled);
  // Discovery sessions report the endpoints this long after their mode goes above 0.
  void setDiscoveryLatency(double seconds);

  // Answers.
  struct SendAnswer {
    SendError error = 0;
    ReturnStatuses statuses{0};
    double latency = 0;
  };
  void setDefaultSendAnswer(SendAnswer answer);
  // For sends whose target origin has this identifier (player path, app or now-playing).
  void setSendAnswerForOrigin(uint32_t originIdentifier, SendAnswer answer);
  void setGroupSendAnswer(ErrorRef error, ReturnStatuses statuses, double latency = 0);
  void setNowPlayingClient(uint32_t originIdentifier, std::optional<std::string> bundleIdentifier,
                           ErrorRef error = nullptr);
  void setSupportedCommands(uint32_t originIdentifier, std::vector<SupportedCommand> commands);
  void setNowPlayingInfo(uint32_t originIdentifier, Value::Dictionary info);
  void setPlaybackState(uint32_t originIdentifier, PlaybackState state);
  // The queue of an origin's player, the item at `currentIndex` being offset 0.
  void setPlaybackQueue(uint32_t originIdentifier, std::vector<ContentItem> items,
                        int32_t currentIndex, ErrorRef error = nullptr);
  void setDeviceInfo(uint32_t originIdentifier, std::optional<DeviceInfo> info, double latency = 0);
  // How many tries a path on this origin needs before it resolves; -1: never. Default 1.
  void setPlayerPathResolution(uint32_t originIdentifier, int tries);
  // The state an endpoint's external device reports on connect (0: none at all).
  void setConnectionResult(const std::string& endpointIdentifier, int32_t state,
                           double latency = 0, ErrorRef error = nullptr);
  void setSearchLatency(double seconds);
  // Replaces the computed answer of every reconnaissance search with this error.
  void setSearchError(ErrorRef error);
  void setGroupLeaderOfLocalDevice(std::optional<std::string> endpointIdentifier, ErrorRef error);
  void setPredictedGroupLeader(std::optional<std::string> deviceUID);
  // Errors of the group calls by name: "move", "add", "remove", "removeFromParents",
  // "endpointRemove", "activeEndpoint", "sharedAudioPresentation".
  void setOperationError(const std::string& operation, ErrorRef error);
  void setOperationLatency(const std::string& operation, double seconds);
  void setVolume(const std::string& deviceUID, float volume);
  std::optional<float> volume(const std::string& deviceUID) const;
  void failVolumeRead(const std::string& deviceUID);
  void failVolumeWrite(const std::string& deviceUID);
  void setAuxiliaryCategoryError(ErrorRef error);

  // Records.
  struct SentCommand {
    std::string via{};  // "player", "app", "nowPlaying", "group"
    CommandNumber command = 0;
    Value::Dictionary options{};
    PlayerPath path{};               // "player" and "group"
    std::string bundleIdentifier{};  // "app"
    OriginRef origin{};              // "app" and "nowPlaying"
    bool setQueue = false;
    int32_t appOptions = 0;
    std::vector<std::string> deviceUIDs{};  // "group"
  };
  std::vector<SentCommand> sentCommands() const;
  struct Call {
    std::string name;
    Value::Dictionary arguments;
  };
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& name) const;
  size_t callCount(const std::string& name) const;
  void clearRecords();
  // Discovery sessions made so far, with their current modes.
  std::vector<int32_t> discoverySessionModes() const;

  class Backend;

 private:
  platform::InstalledBackend<MediaRemote, Backend> backend_;
  platform::Slot<CompanionLinkStatus>::Override linkOverride_;
  platform::Slot<AudioRoutingManager>::Override routingOverride_;
};

}  // namespace platform::mediaremote::sim
