#pragma once

// The media-remote service: origins (this device, the paired phone), the apps and players
// on them, commands sent to players, now-playing information and playback queues,
// endpoints with their output devices and groups, volumes, discovery, and the
// system-app playback queue record that travels with command 122.
//
// Every answer is delivered asynchronously on the queue the caller names, never inside
// the call. The service in force is MediaRemote::shared(): the default backend knows
// only this device and reaches nothing; a test installs the simulation of sim/.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"

namespace platform::mediaremote {

// The service's framework error domain and the codes callers tell apart.
inline constexpr const char* kErrorDomain = "com.orvix.mediaremote.error";
namespace ErrorCode {
inline constexpr int64_t kUnknown = 1;
inline constexpr int64_t kNotFound = 2;
inline constexpr int64_t kTimedOutWithPartialResults = 26;
inline constexpr int64_t kNoGroupLeader = 33;
inline constexpr int64_t kGroupLeaderUnavailable = 200;
inline constexpr int64_t kGroupLeaderSilent = 201;
inline constexpr int64_t kGroupingSuperseded = 202;
}  // namespace ErrorCode

using CommandNumber = uint32_t;
using SendError = uint32_t;                // 0: the send went out
using ReturnStatuses = std::vector<uint32_t>;  // one per player reached; 0 is success

// Keys of command option dictionaries.
namespace OptionKey {
inline constexpr const char* kRemoteControlInterfaceIdentifier = "RemoteControlInterfaceIdentifier";
inline constexpr const char* kContextID = "ContextID";
inline constexpr const char* kShuffleMode = "ShuffleMode";
inline constexpr const char* kRepeatMode = "RepeatMode";
inline constexpr const char* kSystemAppPlaybackQueueData = "SystemAppPlaybackQueueData";
inline constexpr const char* kSendOptionsNumber = "SendOptionsNumber";
inline constexpr const char* kRequestDefermentToPlaybackQueuePosition =
    "RequestDefermentToPlaybackQueuePosition";
inline constexpr const char* kSkipInterval = "SkipInterval";
inline constexpr const char* kPlaybackPosition = "PlaybackPosition";
inline constexpr const char* kPlaybackRate = "PlaybackRate";
inline constexpr const char* kRating = "Rating";
inline constexpr const char* kInsertionPosition = "InsertionPosition";
inline constexpr const char* kFeedbackEventType = "FeedbackEventType";
}  // namespace OptionKey

// Keys of now-playing information dictionaries, and the media-type values.
namespace InfoKey {
inline constexpr const char* kMediaType = "MediaType";
inline constexpr const char* kTitle = "Title";
inline constexpr const char* kArtist = "Artist";
inline constexpr const char* kAlbum = "Album";
inline constexpr const char* kGenre = "Genre";
inline constexpr const char* kUniqueIdentifier = "UniqueIdentifier";
inline constexpr const char* kRadioStationName = "RadioStationName";
inline constexpr const char* kRadioStationIdentifier = "RadioStationIdentifier";
inline constexpr const char* kIsMusicApp = "IsMusicApp";
inline constexpr const char* kIsSharedRadioStation = "IsSharedRadioStation";
inline constexpr const char* kBundleIdentifier = "BundleIdentifier";
}  // namespace InfoKey
namespace MediaType {
inline constexpr const char* kMusic = "Music";
inline constexpr const char* kPodcast = "Podcast";
inline constexpr const char* kAudiobook = "Audiobook";
inline constexpr const char* kStoreRadio = "StoreRadio";
inline constexpr const char* kRadio = "Radio";
}  // namespace MediaType

// Playback states: 1 playing, 2 paused, 3 stopped, 4 interrupted, 5 seeking; 0 unknown.
using PlaybackState = uint32_t;

// Connection states of an external device.
namespace ConnectionState {
inline constexpr int32_t kConnecting = 1;
inline constexpr int32_t kConnected = 2;
inline constexpr int32_t kDisconnectedWithError = 3;
}  // namespace ConnectionState

// Values of setActiveSystemEndpoint.
namespace ActiveEndpointChange {
inline constexpr int32_t kMakeActive = 0;
inline constexpr int32_t kRemove = 1;
}  // namespace ActiveEndpointChange

// The app option of sends to the system media app.
inline constexpr int32_t kSystemMediaAppOption = 1;

// A place where players live: this device or another (the paired phone).
class Origin {
 public:
  Origin(uint32_t uniqueIdentifier, std::string displayName, bool isLocal)
      : uniqueIdentifier_(uniqueIdentifier), displayName_(std::move(displayName)), isLocal_(isLocal) {}
  uint32_t uniqueIdentifier() const { return uniqueIdentifier_; }
  const std::string& displayName() const { return displayName_; }
  bool isLocal() const { return isLocal_; }
  std::string description() const;

 private:
  uint32_t uniqueIdentifier_;
  std::string displayName_;
  bool isLocal_;
};
using OriginRef = std::shared_ptr<const Origin>;

// An app, a player in it, on an origin. Every part may be absent.
struct PlayerPath {
  OriginRef origin;
  std::optional<std::string> clientBundleIdentifier;
  std::optional<std::string> playerIdentifier;
  std::string description() const;
  bool operator==(const PlayerPath& other) const;
};
using PlayerPathRef = std::shared_ptr<PlayerPath>;

struct OutputDevice {
  std::string uid;
  std::string name;
  bool isLocalDevice = false;
  bool isGroupLeader = false;
  bool groupContainsGroupLeader = false;
  bool canRelayCommunicationChannel = false;
  bool isRemoteControllable = false;
  bool canUseMusicSubscriptionService = false;
  std::string groupID;  // empty: none
  std::string description() const;
};
using OutputDeviceRef = std::shared_ptr<const OutputDevice>;

// The device behind a non-local endpoint, through which it is controlled.
struct ExternalDevice {
  std::string identifier;
  OriginRef customOrigin;  // nullptr: none
  std::string description() const;
};
using ExternalDeviceRef = std::shared_ptr<const ExternalDevice>;

// An endpoint: a group of output devices that plays as one, reached through its group
// leader. Snapshots; the service hands out new ones as things change.
struct Endpoint {
  std::string uniqueIdentifier;
  std::string localizedName;
  std::vector<OutputDeviceRef> outputDevices;
  std::string designatedGroupLeaderUID;  // one of outputDevices; empty: none
  bool isLocalEndpoint = false;
  bool isProxyGroupPlayer = false;
  ExternalDeviceRef externalDevice;  // nullptr for the local endpoint or a bare one
  OutputDeviceRef designatedGroupLeader() const;
  std::string description() const;
};
using EndpointRef = std::shared_ptr<const Endpoint>;

struct SupportedCommand {
  CommandNumber command = 0;
  bool enabled = true;
  // Where an insert command (125) may put items: 0 head, 1 tail, 2 later.
  std::vector<int32_t> supportedInsertionPositions;
};

// What an origin says about the device it runs on.
struct DeviceInfo {
  std::string name;
  std::string systemMediaApplication;
  std::optional<std::string> localReceiverPairingIdentity;
  std::vector<DeviceInfo> groupedDevices;
  std::string description() const;
};

struct ContentItem {
  std::string identifier;
  Value::Dictionary nowPlayingInfo;
};

// The system-app playback queue: a queue type and typed fields. Its external
// representation is what command 122 carries.
class SystemAppPlaybackQueue {
 public:
  explicit SystemAppPlaybackQueue(int32_t queueType) : queueType_(queueType) {}
  int32_t queueType() const { return queueType_; }
  // A null value removes the field.
  void setField(const std::string& key, Value value);
  const Value* field(std::string_view key) const;
  const Value::Dictionary& fields() const { return fields_; }
  // Order of the calls that set fields, for those who check it.
  const std::vector<std::string>& setOrder() const { return setOrder_; }
  Data externalRepresentation() const;
  // nullptr when the bytes are not a record.
  static std::shared_ptr<SystemAppPlaybackQueue> fromExternalRepresentation(const Data& data);

 private:
  int32_t queueType_;
  Value::Dictionary fields_;
  std::vector<std::string> setOrder_;
};
using SystemAppPlaybackQueueRef = std::shared_ptr<SystemAppPlaybackQueue>;

// Field keys of the system-app playback queue.
namespace QueueField {
inline constexpr const char* kLocalQueryData = "LocalQueryData";
inline constexpr const char* kLocalQueryShuffleMode = "LocalQueryShuffleMode";
inline constexpr const char* kShouldOverrideManuallyCuratedQueue = "ShouldOverrideManuallyCuratedQueue";
inline constexpr const char* kShouldImmediatelyStartPlayback = "ShouldImmediatelyStartPlayback";
inline constexpr const char* kRecommendationIdentifier = "RecommendationIdentifier";
inline constexpr const char* kAssetInfo = "AssetInfo";
inline constexpr const char* kMetricsInfo = "MetricsInfo";
inline constexpr const char* kFirstItemIdentifierData = "FirstItemIdentifierData";
inline constexpr const char* kStationIdentifierType = "StationIdentifierType";
inline constexpr const char* kStationStringIdentifier = "StationStringIdentifier";
inline constexpr const char* kTracklistShuffleMode = "TracklistShuffleMode";
inline constexpr const char* kTracklistRepeatMode = "TracklistRepeatMode";
inline constexpr const char* kCollectionIdentifierSetData = "CollectionIdentifierSetData";
inline constexpr const char* kTracklistStoreIDs = "TracklistStoreIDs";
inline constexpr const char* kSeedTrackURL = "SeedTrackURL";
}  // namespace QueueField

// A discovery session: while its mode is above 0 the service looks for endpoints and
// reports the list on every change.
class DiscoverySession {
 public:
  using EndpointsCallback = std::function<void(const std::vector<EndpointRef>& endpoints)>;
  virtual ~DiscoverySession() = default;
  virtual void setDiscoveryMode(int32_t mode) = 0;
  virtual int32_t discoveryMode() const = 0;
  // Returns a token for removeEndpointsChangedCallback. The current list is reported
  // once at once (asynchronously) when discovery runs and has found something.
  virtual uint64_t addEndpointsChangedCallback(DispatchQueueRef queue, EndpointsCallback callback) = 0;
  virtual void removeEndpointsChangedCallback(uint64_t token) = 0;
};
using DiscoverySessionRef = std::shared_ptr<DiscoverySession>;

// A bounded search for output devices (reconnaissance).
struct SearchRequest {
  std::vector<std::string> outputDeviceUIDs;  // or
  std::optional<std::string> outputGroupID;   // when set, the devices of this group
  uint32_t features = 0;
  bool waitForAllOutputDevices = false;
  bool returnPartialResults = true;
  double timeout = 2.0;
  std::optional<uint32_t> audioSessionID;
};
using SearchCallback = std::function<void(const std::vector<EndpointRef>& endpoints,
                                          const std::vector<OutputDeviceRef>& devices,
                                          const ErrorRef& error)>;

class MediaRemote : public SlotAccessors<MediaRemote> {
 public:
  virtual ~MediaRemote() = default;

  static platform::Slot<MediaRemote>& slot();

  // Synchronous facts.
  virtual OriginRef localOrigin() = 0;
  virtual EndpointRef localEndpoint() = 0;
  virtual std::string systemMediaApplicationDisplayIdentifier() = 0;
  virtual bool legacyMusicAppIsSystemMediaApp() = 0;
  virtual bool isAudioAccessory() = 0;
  virtual bool isSetTopBox() = 0;

  // Commands.
  using SendCompletion = std::function<void(SendError error, const ReturnStatuses& statuses)>;
  virtual void sendCommand_toPlayerPath(CommandNumber command, const Value::Dictionary& options,
                                        const PlayerPath& path, bool setQueue,
                                        DispatchQueueRef queue, SendCompletion completion) = 0;
  // To an app on an origin (nullptr: this device), with the service's app option.
  virtual void sendCommand_toApp_onOrigin(CommandNumber command, const Value::Dictionary& options,
                                          const std::string& bundleIdentifier,
                                          const OriginRef& origin, int32_t appOptions,
                                          DispatchQueueRef queue, SendCompletion completion) = 0;
  // To whichever app is now playing on the origin (nullptr: this device).
  virtual void sendCommand_toNowPlayingAppOfOrigin(CommandNumber command,
                                                   const Value::Dictionary& options,
                                                   const OriginRef& origin, DispatchQueueRef queue,
                                                   SendCompletion completion) = 0;
  // Groups the devices behind one leader and sends the command to the path there.
  virtual void groupDevicesAndSendCommand(const std::vector<OutputDeviceRef>& devices,
                                          CommandNumber command, const Value::Dictionary& options,
                                          const PlayerPath& path, DispatchQueueRef queue,
                                          std::function<void(const ErrorRef&, const ReturnStatuses&)>
                                              completion) = 0;

  // Origins and identities.
  virtual void getAvailableOrigins(DispatchQueueRef queue,
                                   std::function<void(const std::vector<OriginRef>&)> completion) = 0;
  virtual void getLocalReceiverPairingIdentity(
      DispatchQueueRef queue, std::function<void(const std::optional<std::string>&)> completion) = 0;
  virtual void getLocalReceiverGroupingIdentity(
      DispatchQueueRef queue, std::function<void(const std::optional<std::string>&)> completion) = 0;
  virtual void isLocalDeviceGroupLeader(DispatchQueueRef queue,
                                        std::function<void(bool)> completion) = 0;
  virtual void getGroupLeaderOfLocalDevice(
      double timeout, DispatchQueueRef queue,
      std::function<void(const EndpointRef&, const ErrorRef&)> completion) = 0;
  virtual void predictGroupLeader(const std::vector<OutputDeviceRef>& devices,
                                  DispatchQueueRef queue,
                                  std::function<void(const OutputDeviceRef&)> completion) = 0;

  // Now playing.
  virtual void getNowPlayingClient(
      const OriginRef& origin, DispatchQueueRef queue,
      std::function<void(const std::optional<std::string>& bundleIdentifier, const ErrorRef&)>
          completion) = 0;
  virtual void getSupportedCommands(
      const OriginRef& origin, DispatchQueueRef queue,
      std::function<void(const std::vector<SupportedCommand>&)> completion) = 0;
  virtual void getNowPlayingInfo(const OriginRef& origin, bool includeArtwork,
                                 DispatchQueueRef queue,
                                 std::function<void(const Value::Dictionary&)> completion) = 0;
  virtual void getNowPlayingApplicationPlaybackState(
      const OriginRef& origin, DispatchQueueRef queue,
      std::function<void(PlaybackState)> completion) = 0;
  virtual void getPlaybackQueue(
      const PlayerPath& path, int32_t location, int32_t length, bool includeMetadata,
      bool includeInfo, DispatchQueueRef queue,
      std::function<void(const std::vector<ContentItem>&, const ErrorRef&)> completion) = 0;
  virtual void getPlaybackState(const PlayerPath& path, DispatchQueueRef queue,
                                std::function<void(PlaybackState, const ErrorRef&)> completion) = 0;
  virtual void getDeviceInfo(const OriginRef& origin, DispatchQueueRef queue,
                             std::function<void(const std::optional<DeviceInfo>&)> completion) = 0;
  // The media-player framework's options for a feedback (like, dislike) or purchase
  // command on the item the information describes; tells whether that item is a shared
  // radio station.
  virtual Value::Dictionary feedbackOrPurchaseCommandOptions(CommandNumber command,
                                                             const Value::Dictionary& nowPlayingInfo,
                                                             bool& isSharedRadioStation) = 0;
  // One synchronous try; nullopt while the path does not resolve.
  virtual std::optional<PlayerPath> resolvePlayerPath(const PlayerPath& path) = 0;

  // Endpoints, discovery and connections.
  virtual DiscoverySessionRef createDiscoverySession(uint32_t features,
                                                     std::optional<uint32_t> audioSessionID) = 0;
  virtual void searchForOutputDevices(const SearchRequest& request, DispatchQueueRef queue,
                                      SearchCallback completion) = 0;
  // The endpoint holding one output device, within the timeout; an error when none.
  virtual void searchEndpointForOutputDeviceUID(
      const std::string& uid, uint32_t features, double timeout, DispatchQueueRef queue,
      std::function<void(const EndpointRef&, const OutputDeviceRef&, const ErrorRef&)>
          completion) = 0;
  using ConnectionCallback = std::function<void(int32_t state, const ErrorRef& error)>;
  // Asks the endpoint's external device to connect; states are reported on the queue
  // until the callback is removed.
  virtual uint64_t connectExternalDevice(const EndpointRef& endpoint, DispatchQueueRef queue,
                                         ConnectionCallback callback) = 0;
  virtual void removeConnectionCallback(uint64_t token) = 0;
  virtual void setActiveSystemEndpoint(const EndpointRef& endpoint, int32_t change,
                                       DispatchQueueRef queue,
                                       std::function<void(const ErrorRef&)> completion) = 0;

  // Groups and volume.
  using ErrorCompletion = std::function<void(const ErrorRef&)>;
  virtual void moveOutputGroupToDevices(const std::optional<std::string>& groupUID,
                                        const std::vector<std::string>& deviceUIDs,
                                        DispatchQueueRef queue, ErrorCompletion completion) = 0;
  virtual void addOutputDevicesToGroup(const std::optional<std::string>& groupUID,
                                       const std::vector<std::string>& deviceUIDs,
                                       DispatchQueueRef queue, ErrorCompletion completion) = 0;
  virtual void removeOutputDevicesFromGroup(const std::optional<std::string>& groupUID,
                                            const std::vector<std::string>& deviceUIDs,
                                            DispatchQueueRef queue, ErrorCompletion completion) = 0;
  virtual void removeOutputDevicesFromParentGroups(const std::vector<std::string>& deviceUIDs,
                                                   DispatchQueueRef queue,
                                                   ErrorCompletion completion) = 0;
  virtual void endpointRemoveOutputDevices(const EndpointRef& endpoint,
                                           const std::vector<std::string>& deviceUIDs,
                                           DispatchQueueRef queue, ErrorCompletion completion) = 0;
  virtual void endpointGetVolume(const EndpointRef& endpoint, const std::string& deviceUID,
                                 DispatchQueueRef queue,
                                 std::function<void(float, const ErrorRef&)> completion) = 0;
  virtual void endpointSetVolume(const EndpointRef& endpoint, const std::string& deviceUID,
                                 float volume, DispatchQueueRef queue,
                                 ErrorCompletion completion) = 0;

  // Audio contexts of this device.
  virtual ErrorRef setAuxiliarySessionCategoryPlayback() = 0;
  virtual uint32_t auxiliarySessionAudioSessionID() = 0;
  virtual void setSharedAudioPresentationOutputDevices(const std::vector<OutputDeviceRef>& devices,
                                                       DispatchQueueRef queue,
                                                       ErrorCompletion completion) = 0;
};
using MediaRemoteRef = std::shared_ptr<MediaRemote>;

// What both backends answer for feedbackOrPurchaseCommandOptions: the feedback event
// type and the item's identifier; shared when the information says so.
Value::Dictionary standardFeedbackOptions(CommandNumber command, const Value::Dictionary& nowPlayingInfo,
                                          bool& isSharedRadioStation);

// The watch's companion-connection status service.
class CompanionLinkStatus {
 public:
  virtual ~CompanionLinkStatus() = default;
  virtual bool isCompanionConnected() = 0;
  static std::shared_ptr<CompanionLinkStatus> shared();  // nullptr: not available
  static std::shared_ptr<CompanionLinkStatus> install(std::shared_ptr<CompanionLinkStatus> service);
  static platform::Slot<CompanionLinkStatus>& slot();
};

// The watch's audio-routing manager.
struct RoutesInformation {
  bool hasPickedVirtualAudioRoute = false;
  bool hasAvailableWirelessChipRoute = false;
};
class AudioRoutingManager {
 public:
  virtual ~AudioRoutingManager() = default;
  // The answer comes on another thread, never the caller's.
  virtual void requestRoutesInformation(std::function<void(const RoutesInformation&)> completion) = 0;
  virtual bool isSpeakerRouteEnabled() = 0;
  static std::shared_ptr<AudioRoutingManager> shared();  // nullptr: not available
  static std::shared_ptr<AudioRoutingManager> install(std::shared_ptr<AudioRoutingManager> manager);
  static platform::Slot<AudioRoutingManager>& slot();
};

}  // namespace platform::mediaremote
