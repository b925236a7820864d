#pragma once

// The voice-assistant host as its media plug-in sees it: the object model of commands
// and replies (each with a dictionary form, the only thing handed back to the host), the
// table through which the host makes handlers by class name, the sync-handler protocol
// and the connection to the host's security service.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"

namespace platform::assistanthost {

// Keys of an object's dictionary form.
namespace DictionaryKey {
inline constexpr const char* kClass = "class";
inline constexpr const char* kGroup = "group";
inline constexpr const char* kProperties = "properties";
}  // namespace DictionaryKey

// Groups of the host's object classes.
namespace Group {
inline constexpr const char* kSystem = "com.orvix.ace.system";
inline constexpr const char* kMedia = "com.orvix.ace.media";
inline constexpr const char* kClock = "com.orvix.ace.clock";
}  // namespace Group

// Class names of the host objects the plug-in builds.
namespace ClassName {
inline constexpr const char* kCommandSucceeded = "CommandSucceeded";
inline constexpr const char* kCommandFailed = "CommandFailed";
inline constexpr const char* kSong = "Song";
inline constexpr const char* kPodcast = "Podcast";
inline constexpr const char* kAudiobook = "Audiobook";
inline constexpr const char* kRadioStation = "RadioStation";
inline constexpr const char* kCalendar = "Calendar";
inline constexpr const char* kStateResponse = "StateResponse";
inline constexpr const char* kRemoteStateResponse = "RemoteStateResponse";
inline constexpr const char* kQueueDetailsResponse = "QueueDetailsResponse";
inline constexpr const char* kMoveOutputGroupResponse = "MoveOutputGroupResponse";
inline constexpr const char* kAddOutputDevicesToGroupResponse = "AddOutputDevicesToGroupResponse";
inline constexpr const char* kRemoveOutputDevicesFromGroupResponse =
    "RemoveOutputDevicesFromGroupResponse";
inline constexpr const char* kVolumeResponse = "VolumeResponse";
}  // namespace ClassName

// Property names of the host objects the plug-in builds.
namespace Property {
inline constexpr const char* kReason = "reason";
inline constexpr const char* kErrorCode = "errorCode";
inline constexpr const char* kIdentifier = "identifier";
inline constexpr const char* kTitle = "title";
inline constexpr const char* kSortTitle = "sortTitle";
inline constexpr const char* kArtist = "artist";
inline constexpr const char* kAlbum = "album";
inline constexpr const char* kGenre = "genre";
inline constexpr const char* kDate = "date";
inline constexpr const char* kTimeZoneId = "timeZoneId";
inline constexpr const char* kListeningToItem = "listeningToItem";
inline constexpr const char* kSource = "source";
inline constexpr const char* kListeningToMusicApplication = "listeningToMusicApplication";
inline constexpr const char* kState = "state";
inline constexpr const char* kHashedGroupIdentifier = "hashedGroupIdentifier";
inline constexpr const char* kRouteResponses = "routeResponses";
inline constexpr const char* kPreviousItems = "previousItems";
inline constexpr const char* kNextItems = "nextItems";
inline constexpr const char* kRouteResponse = "routeResponse";
inline constexpr const char* kVolumeValue = "volumeValue";
}  // namespace Property

// The host's error codes (role -> value). The values are the host's own.
namespace ErrorCode {
inline constexpr int64_t kItemDoesNotExistInLibrary = 1001;
inline constexpr int64_t kAudioPlaybackDeviceNotFound = 1002;
inline constexpr int64_t kSkipAdvertisement = 1003;
inline constexpr int64_t kCannotSetQueueWithManuallyCuratedUpNext = 1004;
inline constexpr int64_t kCannotLikeLocalMediaEntity = 1005;
inline constexpr int64_t kCannotLikeSharedRadioStation = 1006;
inline constexpr int64_t kPlaybackDestinedForCompanion = 1007;
inline constexpr int64_t kInvalidContentOrigin = 1008;
inline constexpr int64_t kContentNotUserEditable = 1009;
inline constexpr int64_t kCannotAddToWishlist = 1010;
inline constexpr int64_t kCloudLibraryOff = 1011;
inline constexpr int64_t kSettingValueUnchanged = 1012;
}  // namespace ErrorCode

// Values the host puts into command fields or expects in responses.
namespace ShuffleMode {
inline constexpr const char* kOff = "Off";
inline constexpr const char* kAlbums = "Albums";
inline constexpr const char* kSongs = "Songs";
}  // namespace ShuffleMode
namespace RepeatMode {
inline constexpr const char* kNone = "None";
inline constexpr const char* kOne = "One";
inline constexpr const char* kAll = "All";
}  // namespace RepeatMode
namespace VolumeAction {
inline constexpr const char* kSet = "SET";
inline constexpr const char* kIncrease = "INCREASE";
inline constexpr const char* kDecrease = "DECREASE";
}  // namespace VolumeAction
namespace InsertLocation {
inline constexpr const char* kHead = "Head";
inline constexpr const char* kTail = "Tail";
inline constexpr const char* kLater = "Later";
}  // namespace InsertLocation
namespace Source {
inline constexpr const char* kRadio = "Radio";
inline constexpr const char* kLocal = "Local";
}  // namespace Source
namespace Outcome {
inline constexpr const char* kSuccess = "Success";
inline constexpr const char* kFailure = "Failure";
}  // namespace Outcome
// Play states of the state responses.
namespace PlayState {
inline constexpr int64_t kUnknown = 0;
inline constexpr int64_t kPlaying = 1;
inline constexpr int64_t kPaused = 2;
inline constexpr int64_t kStopped = 3;
inline constexpr int64_t kInterrupted = 4;
}  // namespace PlayState

// One host object: a class name, its group and its properties. Replies, responses and
// media objects are all of this shape; the host only ever sees the dictionary form.
class HostObject {
 public:
  HostObject(std::string className, std::string group)
      : className_(std::move(className)), group_(std::move(group)) {}

  const std::string& className() const { return className_; }
  const std::string& group() const { return group_; }
  const Value::Dictionary& properties() const { return properties_; }
  const Value* property(std::string_view name) const;
  void setProperty(const std::string& name, Value value);
  void removeProperty(const std::string& name);

  // {"class": ..., "group": ..., "properties": {...}}
  Value::Dictionary dictionary() const;
  std::string description() const;

  // The reverse of dictionary(), for tests and the host: nullopt unless the shape holds.
  static std::optional<HostObject> fromDictionary(const Value::Dictionary& dictionary);

 private:
  std::string className_;
  std::string group_;
  Value::Dictionary properties_;
};

// The plain replies.
HostObject commandSucceeded();
HostObject commandFailed(std::optional<std::string> reason = std::nullopt,
                         std::optional<int64_t> errorCode = std::nullopt);

// Reply dictionaries as handlers pass them to their completion. A null value is "no reply".
using ReplyCompletion = std::function<void(const Value& reply)>;

// The helper object the host hands to the queue commands; the plug-in only keeps it.
class ServiceHelper {
 public:
  virtual ~ServiceHelper() = default;
};

// Base of every command object the host creates. Fields common to all commands live
// here; each kind adds its own.
class Command {
 public:
  virtual ~Command() = default;
  virtual std::string className() const = 0;

  const std::string& refId() const { return refId_; }
  void setRefId(std::string refId) { refId_ = std::move(refId); }
  const std::vector<std::string>& hashedRouteUIDs() const { return hashedRouteUIDs_; }
  void setHashedRouteUIDs(std::vector<std::string> uids) { hashedRouteUIDs_ = std::move(uids); }

  // The host fills a command's fields by name as it reads them from its request: "refId"
  // (text) and "hashedRouteUIDs" (list of text) on every command, and the fields of each
  // kind under the names of its accessors. False, and the field left as it was, for a name
  // the kind does not have or a value of another type. A null value clears an optional
  // field.
  virtual bool setValue_forField(std::string_view field, const Value& value);

  virtual void performWithCompletion(ReplyCompletion completion) = 0;
  // The queue commands are called through this one and keep the helper; the others
  // ignore the helper.
  virtual void performWithCompletion_serviceHelper(ReplyCompletion completion,
                                                   std::shared_ptr<ServiceHelper> helper) {
    performWithCompletion(std::move(completion));
  }

 private:
  std::string refId_;
  std::vector<std::string> hashedRouteUIDs_;
};
using CommandRef = std::shared_ptr<Command>;

// The host's sync protocol.
class SyncBeginInfo {
 public:
  virtual ~SyncBeginInfo() = default;
  virtual void resetWithValidity(const std::string& validity) = 0;
};
class SyncChangeInfo {
 public:
  virtual ~SyncChangeInfo() = default;
  virtual void setPostAnchor(const std::string& anchor) = 0;
  virtual void setIsDelete(bool isDelete) = 0;
  virtual void setObject(const Value::Dictionary& object) = 0;
};
class SyncHandler {
 public:
  virtual ~SyncHandler() = default;
  virtual std::string className() const = 0;
  virtual void beginSyncWithAnchor_validity_forKey_beginInfo(const std::string& anchor,
                                                             const std::string& validity,
                                                             const std::string& key,
                                                             SyncBeginInfo& beginInfo) = 0;
  virtual void getChangeAfterAnchor_changeInfo(const std::string& anchor,
                                               SyncChangeInfo& changeInfo) = 0;
  virtual void syncDidEnd() = 0;
};
using SyncHandlerRef = std::shared_ptr<SyncHandler>;

// The host finds handler classes by name in this table; nothing outside it can be made.
class HandlerTable {
 public:
  using CommandFactory = std::function<CommandRef()>;
  using SyncHandlerFactory = std::function<SyncHandlerRef()>;

  static HandlerTable& shared();

  // A second registration of a name replaces the first.
  void registerCommand(std::string className, CommandFactory factory);
  void registerSyncHandler(std::string className, SyncHandlerFactory factory);

  // nullptr for a name the table does not hold.
  CommandRef makeCommand(std::string_view className) const;
  SyncHandlerRef makeSyncHandler(std::string_view className) const;
  std::vector<std::string> commandClassNames() const;
  std::vector<std::string> syncHandlerClassNames() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CommandFactory, std::less<>> commands_;
  std::map<std::string, SyncHandlerFactory, std::less<>> syncHandlers_;
};

// The connection to the host's security service. Procedure 1 hashes route identifiers,
// procedure 2 recovers them. The completion may run on any thread.
class SecurityConnection {
 public:
  using Completion = std::function<void(const std::optional<Data>& result, const ErrorRef& error)>;
  virtual ~SecurityConnection() = default;
  virtual void performProcedure(const Data& input, int32_t procedure, Completion completion) = 0;
};
using SecurityConnectionRef = std::shared_ptr<SecurityConnection>;

namespace Procedure {
inline constexpr int32_t kHashRouteIdentifier = 1;
inline constexpr int32_t kRecoverRouteIdentifier = 2;
}  // namespace Procedure

// The class name under which the host's services library offers the connection.
inline constexpr const char* kSecurityConnectionClassName = "SecurityConnection";

// Makes a connection by class name; nullptr when no such class is installed. The host's
// services library installs the real one, a test its simulation.
SecurityConnectionRef createSecurityConnection(std::string_view className);

class SecurityService : public SlotAccessors<SecurityService> {
 public:
  virtual ~SecurityService() = default;
  virtual SecurityConnectionRef newConnection() = 0;
  // The service in force (nullptr when none); install() returns the one it replaces.
  static platform::Slot<SecurityService>& slot();
};

}  // namespace platform::assistanthost
