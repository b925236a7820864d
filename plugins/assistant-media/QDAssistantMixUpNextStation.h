/*
 * Declares handlers whose fields the host fills through setValue_forField before it calls
 * performWithCompletion, which works out an origin, sends one media command and replies through
 * the completion. Fields are optional so that an absent value can be told from a given one; each
 * handler decides what absence means. The command numbers and option keys here are what the
 * handlers put into those sends.
 */
#pragma once

// Three commands that address the system media app at an origin: the Mixora summon, the
// up-next insertion and the creation of a radio station.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assistanthost/assistanthost.h"
#include "platform/mediaremote/mediaremote.h"
#include "platform/runtime/error.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"
#include "plugins/assistant-media/QDAssistantPlaybackQueue.h"
#include "plugins/assistant-media/QDAssistantURL.h"

inline constexpr uint32_t QDAssistantCommandCreateRadioStation = 121;
inline constexpr uint32_t QDAssistantCommandInsertIntoPlaybackQueue = 125;
inline constexpr const char* QDAssistantStationURLOptionKey = "StationURL";
inline constexpr const char* QDAssistantBeginRadioPlaybackOptionKey = "BeginRadioPlayback";
// Domain of the error, with code -1, that reports a collection missing from the media library.
inline constexpr const char* QDAssistantAddToUpNextErrorDomain = "QDAssistantAddToUpNextErrorDomain";

namespace QDAssistantMixoraClass {
inline constexpr const char* kSummonSucceeded = "MixoraSummonSucceeded";
inline constexpr const char* kSummonFailed = "MixoraSummonFailed";
}  // namespace QDAssistantMixoraClass

// What the plug-in knows of one supported command of an origin.
struct QDAssistantCommandInfo {
  uint32_t command = 0;
  bool enabled = false;
  // An empty list supports no position, even when the command is enabled.
  std::vector<int32_t> supportedInsertionPositions;
};

// The media-remote service's universal track identifier URL for a content origin and
// an identifier; none for an empty identifier.
std::optional<QDURL> QDAssistantCreateUniversalTrackIdentifierURL(int64_t contentOrigin, const std::string& identifier);

class QDAssistantMixoraSummon : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantMixoraSummon"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;

  // The seed track; without an identifier on it the summon fails before anything is sent.
  std::optional<platform::assistanthost::HostObject> mediaItem;
  std::optional<bool> startPlaying;
  // Its presence alone switches the summon from replacing the queue to inserting into it.
  std::optional<std::string> upNextInsertLocation;
};

// Performing works on a copy of the command, so members added here must be copyable and keep their
// meaning in the copy.
class QDAssistantAddMediaItemsToUpNextQueue : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantAddMediaItemsToUpNextQueue"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;

  std::optional<platform::assistanthost::HostObject> mediaCollection;
  std::optional<std::string> insertLocation;

  // Returns null on failure; `error` may be null, and is filled only when the library lookup finds
  // nothing.
  std::shared_ptr<QDAssistantPlaybackQueue> _createPlaybackQueueWithCollection_error(
      const platform::assistanthost::HostObject& collection, platform::ErrorRef* error);
  // Static so that the supported-commands callback can use it without a live command object.
  static bool _isInsertionPositionSupported_supportedCommands(int32_t position,
                                                              const std::vector<QDAssistantCommandInfo>& commands);

 private:
  // Everything after the origin is known; nullopt fails the command.
  void continueWithOrigin(std::optional<platform::mediaremote::OriginRef> origin,
                          platform::assistanthost::ReplyCompletion completion);
};

class QDAssistantCreateRadioStation : public QDAssistantHandlerWith<platform::assistanthost::Command> {
 public:
  using QDAssistantHandlerWith::QDAssistantHandlerWith;
  bool setValue_forField(std::string_view field, const platform::Value& value) override;
  std::string className() const override { return "QDAssistantCreateRadioStation"; }
  void performWithCompletion(platform::assistanthost::ReplyCompletion completion) override;

  // Required: without it the command replies with a failure and sends nothing.
  std::optional<QDURL> stationURL;
  // Unset counts as false.
  std::optional<bool> startPlaying;
};
