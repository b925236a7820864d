/*
 * Declares free functions that carry one command, or one playback queue, to a player and report
 * what came of it. Each sender is handed its services as a QDAssistantFacilities argument, so a
 * caller chooses which services a send uses. Results travel back in different shapes: a send error
 * with the players' statuses, the same pair with an extra error code for destinations, or a
 * finished reply for the host. The last two functions return their results directly and take the
 * same setQueue flag and destination, so they can serve a sender that has already resolved where
 * to go.
 */
#pragma once

// The senders through which handlers reach players: the system media app, the now-playing
// app of an origin, the players behind hashed route identifiers, a resolved destination
// (playback queues), and feedback commands.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/assistanthost/assistanthost.h"
#include "platform/mediaremote/mediaremote.h"
#include "plugins/assistant-media/QDAssistantFacilities.h"
#include "plugins/assistant-media/destination.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/resolution.h"

extern "C" {
// C linkage keeps the symbol unmangled, so it can be found by this name with dlsym. The exported
// object is the pointer itself, so such a lookup yields the address of a pointer and needs one
// dereference to reach the text.
extern const char* const QDAssistantRemoteControlInterfaceIdentifier;  // "com.orvix.Cantorel"
}

namespace QDAssistantCommand {
// Zero is a real command here, so a command number cannot be tested for truth to find out whether
// one was given.
inline constexpr platform::mediaremote::CommandNumber kPlay = 0;
inline constexpr platform::mediaremote::CommandNumber kPause = 1;
inline constexpr platform::mediaremote::CommandNumber kSetShuffleMode = 26;
// These are not all the numbers that get sent: the bundle tests expect 4 for a skip to the next
// item and 18 for a skip back in time, and neither is named here.
inline constexpr platform::mediaremote::CommandNumber kSetPlaybackQueue = 122;
}  // namespace QDAssistantCommand

using QDAssistantOptions = std::optional<platform::Value::Dictionary>;
using QDAssistantSendCompletion =
    std::function<void(platform::mediaremote::SendError sendError, const platform::mediaremote::ReturnStatuses&)>;
using QDAssistantDestinationCompletion = std::function<void(platform::mediaremote::SendError sendError,
                                                            int64_t errorCode,
                                                            const platform::mediaremote::ReturnStatuses&)>;

// A command's name for log lines.
std::string QDAssistantDescribeCommand(platform::mediaremote::CommandNumber command);
// The options with the interface identifier added.
platform::Value::Dictionary QDAssistantTaggedOptions(const QDAssistantOptions& options);

// Options may be nullopt. QDAssistantTaggedOptions accepts that form too and returns a plain
// dictionary, so code behind it need not tell absent options from empty ones.
void QDAssistantSendCommandToSystemMediaAppForOrigin(const QDAssistantFacilities& facilities,
                                                     const platform::mediaremote::OriginRef& origin,
                                                     platform::mediaremote::CommandNumber command,
                                                     const QDAssistantOptions& options,
                                                     QDAssistantSendCompletion completion);
void QDAssistantSendCommandToSystemMediaApp(const QDAssistantFacilities& facilities,
                                            platform::mediaremote::CommandNumber command,
                                            const QDAssistantOptions& options, QDAssistantSendCompletion completion);
// The origin follows the options here, while the system media app's variant takes it before the
// command, so an argument list cannot be moved from one to the other as it stands.
void QDAssistantSendCommandToNowPlayingAppForOrigin(const QDAssistantFacilities& facilities,
                                                    platform::mediaremote::CommandNumber command,
                                                    const QDAssistantOptions& options,
                                                    const platform::mediaremote::OriginRef& origin,
                                                    QDAssistantSendCompletion completion);
void QDAssistantSendCommandToNowPlayingApp(const QDAssistantFacilities& facilities,
                                           platform::mediaremote::CommandNumber command,
                                           const QDAssistantOptions& options, QDAssistantSendCompletion completion);
// There is neither a completion nor a return value, so a caller cannot learn whether the mode was
// taken.
void QDAssistantSetSystemMediaAppShuffleMode(const QDAssistantFacilities& facilities, int32_t shuffleMode);
// The answer goes to a ReplyCompletion, the kind a command handler is given by the host, so a
// handler can pass on its own completion. It therefore sees a reply and not the raw send error or
// statuses.
void QDAssistantSendBarebonesCommandToHashedRouteUIDs(const QDAssistantFacilities& facilities,
                                                      platform::mediaremote::CommandNumber command,
                                                      const QDAssistantOptions& options,
                                                      const std::vector<std::string>& hashedRouteUIDs,
                                                      assistanthost::ReplyCompletion completion);
void QDAssistantSendFeedbackCommand(const QDAssistantFacilities& facilities,
                                    platform::mediaremote::CommandNumber command,
                                    assistanthost::ReplyCompletion completion);
// The answer is a bare bool, so a query that fails cannot be told apart from a definite answer.
void QDAssistantIsCommandSupportedForOrigin(const QDAssistantFacilities& facilities,
                                            platform::mediaremote::CommandNumber command,
                                            const platform::mediaremote::OriginRef& origin,
                                            std::function<void(bool)> completion);
// Takes a queue description where the other senders take a command number and options. Its
// completion has three values: the send error, an error code and the raw statuses.
void QDAssistantSendPlaybackQueueToDestination(const QDAssistantFacilities& facilities,
                                               const QDAssistantPlaybackQueueDescription& playbackQueue,
                                               const QDAssistantRemoteControlDestinationRef& destination,
                                               QDAssistantDestinationCompletion completion);
// The response is returned by value and no completion is passed in, so the caller has to deliver
// it.
assistanthost::HostObject QDAssistantCreateSuccessfulDryRunResponse(
    const QDAssistantRemoteControlDestinationRef& destination);

// Delivers one command to a resolved destination; blocks, and calls the completion once
// on the calling thread before it returns.
void QDAssistantSendCommandToDestination(const QDAssistantFacilities& facilities,
                                         platform::mediaremote::CommandNumber command,
                                         const QDAssistantOptions& options,
                                         const QDAssistantRemoteControlDestinationRef& destination,
                                         QDAssistantDestinationCompletion completion);
// Statuses are the return value here and a failure comes out through outError.
// QDAssistantSendCommandToEndpoint does it the other way round, returning the send error and
// handing the statuses out through a pointer, so the two results must not be read alike.
platform::mediaremote::ReturnStatuses _QDAssistantGroupDevicesAndSendCommand(
    const QDAssistantFacilities& facilities, const std::vector<platform::mediaremote::OutputDeviceRef>& devices,
    platform::mediaremote::CommandNumber command, const platform::Value::Dictionary& options, bool setQueue,
    const QDAssistantRemoteControlDestinationRef& destination, platform::ErrorRef* outError);
// The send to one endpoint: its origin, the destination's path, up to 5 s. Returns the
// send error (0 also when no answer came) and hands out the statuses.
platform::mediaremote::SendError QDAssistantSendCommandToEndpoint(
    const QDAssistantFacilities& facilities, const platform::mediaremote::EndpointRef& endpoint,
    platform::mediaremote::CommandNumber command, const platform::Value::Dictionary& options, bool setQueue,
    const QDAssistantRemoteControlDestinationRef& destination, platform::mediaremote::ReturnStatuses* outStatuses);
