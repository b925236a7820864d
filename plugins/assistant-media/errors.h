/*
 * Declares the error codes, two functions that make errors from them, and stateless functions that
 * read statuses, playback states and insertion places. The codes double as indexes into the
 * description table, so they must stay consecutive from 0.
 */
#pragma once

// The plug-in's error domain, the reading of media-remote return statuses, and small
// mappings between media-remote values and the host's.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mediaremote/mediaremote.h"
#include "platform/runtime/error.h"

extern "C" {
extern const char* const QDAssistantErrorDomain;  // "QDAssistantErrorDomain"
extern const char* const QDAssistantCastrelSendCommandErrorCodeUserInfoKey;  // "CastrelSendCommandErrorCode"
// The result for statuses with no mapping. It is not kUnknown, which is 0 and has a description
// text.
extern const int64_t QDUnknownErrorCode;  // -1
}

namespace QDAssistantErrorCode {
inline constexpr int64_t kUnknown = 0;
inline constexpr int64_t kOutputDevicesNotDiscovered = 1;
inline constexpr int64_t kNotRemoteControllable = 2;
inline constexpr int64_t kRemoteControlConnectionFailed = 3;
inline constexpr int64_t kOutputContextNotPrepared = 4;
inline constexpr int64_t kSendFailed = 5;
inline constexpr int64_t kStoppedPlaybackOnPrimary = 6;
inline constexpr int64_t kStoppedPlaybackOnSilentPrimary = 7;
inline constexpr int64_t kInvalidOutputDevices = 8;
inline constexpr int64_t kSafetyTimeout = 9;
}  // namespace QDAssistantErrorCode

// Accepts any code; those outside QDAssistantErrorCode give an error without a description.
platform::ErrorRef QDAssistantCreateError(int64_t code);
platform::ErrorRef QDAssistantCreateSendCommandError(platform::mediaremote::SendError sendError);

bool QDAssistantCastrelContainsSuccessfulStatus(const platform::mediaremote::ReturnStatuses& statuses);
// Here 0 means success, not QDAssistantErrorCode::kUnknown; failures are the host's error codes or
// QDUnknownErrorCode.
int64_t QDAssistantErrorCodeFromReturnStatuses(const platform::mediaremote::ReturnStatuses& statuses);
uint32_t QDAssistantGetFirstNonLegacyStatus(const platform::mediaremote::ReturnStatuses& statuses);
int64_t QDAssistantPlayStateFromPlaybackState(platform::mediaremote::PlaybackState state);
// Media-remote insertion positions: 0 head, 1 tail, 2 later.
int32_t QDAssistantInsertionPositionFromString(const std::string* insertLocation);
