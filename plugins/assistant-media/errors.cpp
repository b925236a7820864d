/*
 * Makes errors in the plug-in's domain and translates media-remote numbers into the host's values.
 * Error texts come from a table indexed by error code. Of the functions that read a status list,
 * the mapping to a host code checks for a success anywhere before it looks at failures, while the
 * first-status function goes strictly by order. Input outside the known values falls back to a
 * fixed result in each mapping.
 */
#include "plugins/assistant-media/errors.h"

#include <array>

#include "platform/assistanthost/assistanthost.h"

using platform::Error;
using platform::ErrorRef;
using platform::Value;

extern "C" {
const char* const QDAssistantErrorDomain = "QDAssistantErrorDomain";
const char* const QDAssistantCastrelSendCommandErrorCodeUserInfoKey = "CastrelSendCommandErrorCode";
const int64_t QDUnknownErrorCode = -1;
}

namespace {
// The index is the error code, so the order must match QDAssistantErrorCode from 0 to 9. A new
// code needs its text at the same position.
constexpr std::array<const char*, 10> kDescriptions = {
    "An unknown error occurred.",
    "The requested output device(s) were not able to be discovered.",
    "The requested AV endpoint is not remote controllable.",
    "Failed to establish remote control connection to the remote endpoint.",
    "The output context was unable to be prepared for playback.",
    "Castrel failed to send the remote control command to the player.",
    "Command required stopping playback on a primary device.",
    "Command required stopping playback on a silent primary device.",
    "Output devices specified were not valid",
    "A safety timeout expired",
};
}  // namespace

ErrorRef QDAssistantCreateError(int64_t code) {
  Value::Dictionary userInfo;
  // A code outside the table, such as -1 or 10, still makes an error, just without a description.
  // The sign is checked before the cast to an index.
  if (code >= 0 && code < int64_t(kDescriptions.size())) {
    userInfo[Value(platform::ErrorKey::kLocalizedDescription)] = Value(kDescriptions[size_t(code)]);
  }
  return Error::make(QDAssistantErrorDomain, code, std::move(userInfo));
}

// The code is always kSendFailed; the value that tells one send failure from another is in the
// user info under the Castrel key.
ErrorRef QDAssistantCreateSendCommandError(platform::mediaremote::SendError sendError) {
  Value::Dictionary userInfo;
  userInfo[Value(platform::ErrorKey::kLocalizedDescription)] =
      Value(kDescriptions[QDAssistantErrorCode::kSendFailed]);
  userInfo[Value(QDAssistantCastrelSendCommandErrorCodeUserInfoKey)] = Value(sendError);
  return Error::make(QDAssistantErrorDomain, QDAssistantErrorCode::kSendFailed, std::move(userInfo));
}

// One 0 anywhere counts as success, and an empty list does not.
bool QDAssistantCastrelContainsSuccessfulStatus(const platform::mediaremote::ReturnStatuses& statuses) {
  for (auto s : statuses) {
    if (s == 0) return true;
  }
  return false;
}

// Any success gives 0, whatever else is in the list. Otherwise the first status with a mapping
// wins: {3, 20, 1} skips 3 and returns kAudioPlaybackDeviceNotFound. An empty list, or one with no
// mapped status, gives -1.
int64_t QDAssistantErrorCodeFromReturnStatuses(const platform::mediaremote::ReturnStatuses& statuses) {
  if (QDAssistantCastrelContainsSuccessfulStatus(statuses)) return 0;
  namespace code = platform::assistanthost::ErrorCode;
  for (auto s : statuses) {
    int64_t mapped = QDUnknownErrorCode;
    switch (s) {
      case 1: mapped = code::kItemDoesNotExistInLibrary; break;
      case 20: mapped = code::kAudioPlaybackDeviceNotFound; break;
      case 100: mapped = code::kSkipAdvertisement; break;
      case 101: mapped = code::kCannotSetQueueWithManuallyCuratedUpNext; break;
      default: break;
    }
    if (mapped != QDUnknownErrorCode) return mapped;
  }
  return QDUnknownErrorCode;
}

// Skips every 3: {3, 3, 20} gives 20. The result 0 is ambiguous, as it comes from an empty list,
// from a list of 3s only and from a 0 met first.
uint32_t QDAssistantGetFirstNonLegacyStatus(const platform::mediaremote::ReturnStatuses& statuses) {
  for (auto s : statuses) {
    if (s != 3) return s;
  }
  return 0;
}

int64_t QDAssistantPlayStateFromPlaybackState(platform::mediaremote::PlaybackState state) {
  namespace play = platform::assistanthost::PlayState;
  static constexpr std::array<int64_t, 5> kTable = {play::kPlaying, play::kPaused, play::kStopped,
                                                    play::kInterrupted, play::kPlaying};
  // States start at 1 and the table at 0, so 1 reads entry 0 and 5 reads entry 4, which is playing
  // again. Without this check, state 0 would index before the table.
  if (state < 1 || state > kTable.size()) return play::kUnknown;
  return kTable[state - 1];
}

// A null pointer and an unrecognised text both give 0, the same as the head position.
int32_t QDAssistantInsertionPositionFromString(const std::string* insertLocation) {
  namespace location = platform::assistanthost::InsertLocation;
  if (!insertLocation) return 0;
  if (*insertLocation == location::kHead) return 0;
  if (*insertLocation == location::kTail) return 1;
  if (*insertLocation == location::kLater) return 2;
  return 0;
}
