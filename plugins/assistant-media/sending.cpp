/*
 * Routes media commands to the local player, to a connected endpoint or to a set of output
 * devices, and turns callback-based MediaRemote calls into results.
 * QDAssistantSendCommandToDestination picks the route: a plain local send, an external send, or a
 * local send that first rearranges the shared audio output. Each route yields one result object
 * holding return statuses and an optional error, which is then flattened into the completion's
 * arguments. These routes block on handoffs filled by callbacks on other queues, so they hold up
 * the calling thread. The now playing, system app and feedback functions hand their outcome to a
 * callback instead.
 */
#include "plugins/assistant-media/sending.h"

#include <algorithm>
#include <mutex>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/format.h"
#include "plugins/assistant-media/errors.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/routes.h"

using platform::DispatchGroup;
using platform::DispatchQueue;
using platform::ErrorRef;
using platform::Value;
using platform::mediaremote::CommandNumber;
using platform::mediaremote::EndpointRef;
using platform::mediaremote::MediaRemote;
using platform::mediaremote::OriginRef;
using platform::mediaremote::OutputDeviceRef;
using platform::mediaremote::ReturnStatuses;
using platform::mediaremote::SendError;
namespace OptionKey = platform::mediaremote::OptionKey;

extern "C" {
// C linkage keeps the symbol unmangled. QDAssistantTaggedOptions stores this value in the options
// it returns, so changing it changes what accompanies the commands sent through that helper.
const char* const QDAssistantRemoteControlInterfaceIdentifier = "com.orvix.Cantorel";
}

namespace {

constexpr double kLocalSendWait = 5.0;
constexpr double kEndpointSendWait = 5.0;
constexpr double kLeaderPauseWait = 5.0;
// Has to cover the whole of localPreparation. Counted in the same unit, the device search (2.0)
// and the local send (5.0) can use 7.0, which leaves 1.0 for the leader check, the pause and
// setting the devices. Raise this when either of those limits grows.
constexpr double kLocalPreparationWait = 8.0;
constexpr double kLocalSearchTimeout = 2.0;

using Result = std::shared_ptr<QDAssistantSendCommandResult>;

// A null error stands for a send without a reported failure; QDAssistantSendCommandToDestination
// tests for that before it looks at any codes.
Result makeResult(ReturnStatuses statuses, ErrorRef error) {
  return std::make_shared<QDAssistantSendCommandResult>(std::move(statuses), std::move(error));
}

const auto& log() { return QDAssistantLog(); }

// Sends to the player path of the destination and blocks for the answer. No answer gives empty
// statuses with kSafetyTimeout, a non-zero send error is wrapped and keeps its statuses, and zero
// gives a null error.
Result localSend(const QDAssistantFacilities& facilities, CommandNumber command, const Value::Dictionary& options,
                 bool setQueue, const QDAssistantRemoteControlDestinationRef& destination) {
  log()->logDefault("Dispatching %{public}@ command to local destination: %{public}@",
                    QDAssistantDescribeCommand(command), destination);
  auto path = destination->createPlayerPath();
  auto handoff = QDAssistantHandoff<std::pair<SendError, ReturnStatuses>>::create();
  // The callback holds its own copy of the handoff, so an answer that comes after the wait has
  // ended still has a valid object to write to; nobody reads it then.
  facilities.mediaRemote->sendCommand_toPlayerPath(command, options, *path, setQueue, DispatchQueue::global(0),
                                                   [handoff](SendError error, const ReturnStatuses& statuses) {
                                                     handoff->offer({error, statuses});
                                                   });
  auto answer = handoff->wait(kLocalSendWait);
  if (!answer) {
    log()->logError("Timed out while trying to send command to local player");
    return makeResult({}, QDAssistantCreateError(QDAssistantErrorCode::kSafetyTimeout));
  }
  ErrorRef error = answer->first ? QDAssistantCreateSendCommandError(answer->first) : nullptr;
  return makeResult(answer->second, error);
}

// Finds the wanted devices, puts them on the shared audio presentation context and then sends the
// command locally. The order matters: playback should start with the new outputs in place, so a
// failure in either of the first two steps returns before anything is sent.
Result prepareLocalContext(const QDAssistantFacilities& facilities, CommandNumber command,
                           const Value::Dictionary& options, bool setQueue,
                           const QDAssistantRemoteControlDestinationRef& destination) {
  auto remote = facilities.mediaRemote;
  platform::mediaremote::SearchRequest request;
  // A group ID takes precedence over device UIDs; the request carries one or the other, not both.
  if (destination->outputGroupID()) {
    request.outputGroupID = destination->outputGroupID();
  } else {
    request.outputDeviceUIDs = destination->outputDeviceUIDs();
  }
  request.features = kQDAssistantEndpointFeaturesAudio;
  request.returnPartialResults = true;
  request.timeout = kLocalSearchTimeout;
  // The session is looked up from request.features, so the features must be assigned first.
  request.audioSessionID = QDAssistantAudioSessionForFeatures(facilities, request.features);
  auto found = QDAssistantHandoff<std::vector<OutputDeviceRef>>::create();
  // The endpoint list and the error are dropped here. A search that fails with no devices
  // therefore looks the same as one that finds none, and both end as kOutputDevicesNotDiscovered.
  remote->searchForOutputDevices(request, DispatchQueue::global(0),
                                 [found](const std::vector<EndpointRef>&, const std::vector<OutputDeviceRef>& devices,
                                         const ErrorRef&) { found->offer(devices); });
  const auto devices = found->wait(-1).value_or(std::vector<OutputDeviceRef>{});
  ErrorRef error;
  if (devices.empty()) {
    error = QDAssistantCreateError(QDAssistantErrorCode::kOutputDevicesNotDiscovered);
  } else {
    log()->logDefault("Setting output devices on the shared audio presentation context: %{public}@",
                      QDAssistantDescribeDevices(devices));
    auto set = QDAssistantHandoff<ErrorRef>::create();
    remote->setSharedAudioPresentationOutputDevices(devices, DispatchQueue::global(0),
                                                    [set](const ErrorRef& e) { set->offer(e); });
    // A null error means the devices were set. The detailed error goes to the log, while the
    // caller gets the broader kOutputContextNotPrepared.
    if (auto setError = set->wait(-1).value_or(nullptr)) {
      log()->logError("Failed to set output devices on the shared audio presentation context: %{public}@", setError);
      error = QDAssistantCreateError(QDAssistantErrorCode::kOutputContextNotPrepared);
    }
  }
  if (error) {
    log()->logError("Modified local system music context. error: %{public}@", error);
    return makeResult({}, error);
  }
  log()->logDefault("Modified local system music context.");
  return localSend(facilities, command, options, setQueue, destination);
}

// Pauses current playback if this device leads its group, then runs prepareLocalContext. The work
// happens inside the leader callback, and the caller waits for its result for at most
// kLocalPreparationWait.
Result localPreparation(const QDAssistantFacilities& facilities, CommandNumber command,
                        const Value::Dictionary& options, bool setQueue,
                        const QDAssistantRemoteControlDestinationRef& destination) {
  log()->logDefault("Attempting local device system music context modification to prepare for local playback.");
  // The callback below blocks several times, so it gets a queue of its own instead of tying up the
  // main queue or a shared one.
  auto queue = DispatchQueue::create("com.orvix.sonvara.assistant.commandQueue");
  auto handoff = QDAssistantHandoff<Result>::create();
  facilities.mediaRemote->isLocalDeviceGroupLeader(queue, [=](bool leader) {
    // Changing the outputs affects what a leader is playing, so it is paused first. A device that
    // does not lead skips the pause but still goes through the preparation below.
    if (leader) {
      auto paused = QDAssistantHandoff<bool>::create();
      // The pause reply is delivered on the main queue. Its content is ignored: the handoff is
      // offered true whether or not the pause worked, because the wait is there for ordering, not
      // for the outcome.
      QDAssistantSendCommandToNowPlayingApp(facilities, QDAssistantCommand::kPause, std::nullopt,
                                            [paused](SendError, const ReturnStatuses&) { paused->offer(true); });
      paused->wait(-1);
    }
    handoff->offer(prepareLocalContext(facilities, command, options, setQueue, destination));
  });
  // Running out of time ends the wait but does not cancel the queued block, which goes on and
  // offers a result that is no longer read. The caller then sees kOutputContextNotPrepared.
  if (auto result = handoff->wait(kLocalPreparationWait)) return *result;
  return makeResult({}, QDAssistantCreateError(QDAssistantErrorCode::kOutputContextNotPrepared));
}

// Asks for the endpoint to be made active or removed and returns at once. A failure is logged and
// does not alter the result of the command; the change value merely selects the log text.
void setActiveEndpoint(const QDAssistantFacilities& facilities, const EndpointRef& endpoint, int32_t change) {
  facilities.mediaRemote->setActiveSystemEndpoint(
      endpoint, change, DispatchQueue::global(0), [change](const ErrorRef& error) {
        if (!error) return;
        if (change == platform::mediaremote::ActiveEndpointChange::kMakeActive) {
          log()->logError("Unable to set active system route: %{public}@", error);
        } else {
          log()->logError("Error clearing active system endpoint: %{public}@", error);
        }
      });
}

// Handles destinations outside this device in three ways: nothing addressed is an error, an output
// group is sent to directly, and a list of UIDs is resolved to devices that are then grouped. The
// result carries the devices found as well, and that list stays empty on the first two ways.
Result externalSend(const QDAssistantFacilities& facilities, CommandNumber command, const Value::Dictionary& options,
                    bool setQueue, const QDAssistantRemoteControlDestinationRef& destination) {
  log()->logDefault("Dispatching %{public}@ command to external destination: %{public}@",
                    QDAssistantDescribeCommand(command), destination);
  ReturnStatuses statuses;
  std::vector<OutputDeviceRef> devices;
  ErrorRef error;
  // Marks failures that should also take the endpoint off the active list. Some errors below are
  // set without it, because they report a side effect of the regrouping and not a rejected
  // command.
  bool ownError = false;
  EndpointRef namedEndpoint;
  if (destination->outputDeviceUIDs().empty() && !destination->outputGroup()) {
    log()->logError("Cannot send command: no output devices specified in destination: %{public}@", destination);
    error = QDAssistantCreateError(QDAssistantErrorCode::kInvalidOutputDevices);
    // An output group wins over UIDs when the destination has both, so no search is made in that
    // case.
    ownError = true;
  } else if (auto endpoint = destination->outputGroup()) {
    namedEndpoint = endpoint;
    log()->logDefault("Attempting to send command %{public}@ to endpoint %{public}@...",
                      QDAssistantDescribeCommand(command), endpoint);
    // Fills statuses as well as returning the error; the check at the end of this function needs
    // both.
    const SendError sendError =
        QDAssistantSendCommandToEndpoint(facilities, endpoint, command, options, setQueue, destination, &statuses);
    if (sendError) {
      log()->logError("Failed to send command to endpoint %@", endpoint);
      error = QDAssistantCreateSendCommandError(sendError);
      ownError = true;
    } else {
      setActiveEndpoint(facilities, endpoint, platform::mediaremote::ActiveEndpointChange::kMakeActive);
      log()->logDefault("Successfully sent command to external destination.");
    }
  } else {
    log()->logDefault("Searching for output devices matching UIDs: %{public}@",
                      QDAssistantDescribeList(destination->outputDeviceUIDs()));
    // Gives back two things: the endpoints, used to locate the future leader, and through the last
    // argument the devices that are to be grouped.
    auto endpoints =
        _QDAssistantCopyRemoteControlEndpointsMatchingUIDs(facilities, destination->outputDeviceUIDs(), &devices);
    if (devices.empty()) {
      log()->logError("Failed to find suitable devices: %{public}@",
                      QDAssistantDescribeList(destination->outputDeviceUIDs()));
      error = QDAssistantCreateError(QDAssistantErrorCode::kOutputDevicesNotDiscovered);
      ownError = true;
    } else if (!_QDAssistantIsAnyDeviceControllable(devices)) {
      log()->logDefault("No remote controllable device found amoung devices: %{public}@",
                        QDAssistantDescribeDevices(devices));
      // This code doubles as a signal. QDAssistantSendCommandToDestination recognises it and
      // retries through localPreparation, so replacing it with another code would switch off that
      // fallback.
      error = QDAssistantCreateError(QDAssistantErrorCode::kNotRemoteControllable);
      ownError = true;
    } else {
      auto grouping = DispatchQueue::create("com.orvix.sonvara.assistant.grouping");
      auto ready = QDAssistantHandoff<bool>::create();
      // Grouping is about to hand playback to the predicted leader, so whatever that leader plays
      // now is paused first. The callback connects to the endpoint, which can take time, and so
      // runs on its own queue.
      facilities.mediaRemote->predictGroupLeader(
          devices, grouping, [facilities, endpoints, ready](const OutputDeviceRef& leader) {
            // A null leader gives a null endpoint, and the chain of tests below then stops before
            // touching it. The tests run left to right: externalDevice is read after the
            // connection attempt has succeeded.
            EndpointRef endpoint = leader ? _QDAssistantFindEndpointByGroupLeader(endpoints, leader->uid) : nullptr;
            if (endpoint && QDAssistantConnectToEndpoint(facilities, endpoint) && endpoint->externalDevice &&
                endpoint->externalDevice->customOrigin) {
              log()->logDefault("Sending pause to future group leader at: %{public}@",
                                endpoint->externalDevice->customOrigin);
              QDAssistantSendCommandToNowPlayingAppForOrigin(facilities, QDAssistantCommand::kPause, std::nullopt,
                                                             endpoint->externalDevice->customOrigin,
                                                             [ready](SendError, const ReturnStatuses&) {
                                                               log()->logDefault("Proceeding with queue modification.");
                                                               ready->offer(true);
                                                             });
            } else {
              // With no reachable leader there is nothing to pause. The offer is still needed,
              // since without it the wait below would use up its full limit for no purpose.
              ready->offer(true);
            }
          });
      // The return value is ignored on purpose of order alone: the pause is a best effort, and
      // grouping goes ahead after kLeaderPauseWait even when no reply has come.
      ready->wait(kLeaderPauseWait);
      ErrorRef groupError;
      statuses = _QDAssistantGroupDevicesAndSendCommand(facilities, devices, command, options, setQueue, destination,
                                                        &groupError);
      if (!groupError) {
        // A lone device still produces an error code here although the send went through: one
        // device gives kStoppedPlaybackOnPrimary, two give a null error. As ownError stays false,
        // this code by itself does not cause the removal below.
        if (devices.size() == 1) error = QDAssistantCreateError(QDAssistantErrorCode::kStoppedPlaybackOnPrimary);
        log()->logDefault("Successfully sent command to external destination.");
      } else if (groupError->domain() == platform::mediaremote::kErrorDomain) {
        switch (groupError->code()) {
          // Reported to the caller as a state of the primary device. It leaves ownError unset, so
          // the removal below then depends on the statuses.
          case platform::mediaremote::ErrorCode::kGroupLeaderUnavailable:
            error = QDAssistantCreateError(QDAssistantErrorCode::kStoppedPlaybackOnSilentPrimary);
            break;
          case platform::mediaremote::ErrorCode::kGroupLeaderSilent:
            log()->logError("The remote group leader went silent. Logs on the external device should be checked.");
            break;
          // Nothing is recorded for this code, so the result has a null error and the statuses
          // alone tell how the command went.
          case platform::mediaremote::ErrorCode::kGroupingSuperseded:
            break;
          default:
            error = QDAssistantCreateError(QDAssistantErrorCode::kRemoteControlConnectionFailed);
            ownError = true;
            log()->logError("Got error when grouping devices: %{public}@", groupError);
            break;
        }
      }
    }
  }
  // Two separate grounds lead to removal: a failure flagged above, or statuses without a success
  // among them. An endpoint made active a few steps earlier can thus be removed again when its
  // send returned zero but no success status.
  if (ownError || !QDAssistantCastrelContainsSuccessfulStatus(statuses)) {
    log()->logDefault("Removing endpoint %{public}@ from active system endpoint list because it rejected the play command.",
                      namedEndpoint);
    setActiveEndpoint(facilities, namedEndpoint, platform::mediaremote::ActiveEndpointChange::kRemove);
  }
  return std::make_shared<QDAssistantExternalDestinationResult>(statuses, devices, error);
}

}  // namespace

// Readable names for the log lines. A number without a case keeps its value in the text, for
// example 6 becomes "Command(6)".
std::string QDAssistantDescribeCommand(CommandNumber command) {
  switch (command) {
    case 0: return "Play";
    case 1: return "Pause";
    case 3: return "Stop";
    case 4: return "NextTrack";
    case 5: return "PreviousTrack";
    case 17: return "SkipForward";
    case 18: return "SkipBackward";
    case 19: return "ChangePlaybackRate";
    case 20: return "RateTrack";
    case 21: return "LikeTrack";
    case 22: return "DislikeTrack";
    case 24: return "SeekToPlaybackPosition";
    case 25: return "ChangeRepeatMode";
    case 26: return "ChangeShuffleMode";
    case 122: return "SetPlaybackQueue";
    case 132: return "PrepareForSetQueue";
    default: return platform::format("Command(%u)", command);
  }
}

// Copies the options, or starts from an empty dictionary when there are none, and sets the
// interface identifier. A value the caller put under that key is replaced, and tagging twice gives
// the same result as tagging once.
Value::Dictionary QDAssistantTaggedOptions(const QDAssistantOptions& options) {
  Value::Dictionary tagged = options.value_or(Value::Dictionary{});
  tagged[Value(OptionKey::kRemoteControlInterfaceIdentifier)] = Value(QDAssistantRemoteControlInterfaceIdentifier);
  return tagged;
}

// The completion is handed straight to MediaRemote with a global queue, so it should not expect to
// run on the main queue, unlike the now playing variant below.
void QDAssistantSendCommandToSystemMediaAppForOrigin(const QDAssistantFacilities& facilities, const OriginRef& origin,
                                                     CommandNumber command, const QDAssistantOptions& options,
                                                     QDAssistantSendCompletion completion) {
  facilities.mediaRemote->sendCommand_toApp_onOrigin(
      command, QDAssistantTaggedOptions(options), QDAssistantSystemMediaApplicationIdentifier(facilities), origin,
      platform::mediaremote::kSystemMediaAppOption, DispatchQueue::global(0), std::move(completion));
}

void QDAssistantSendCommandToSystemMediaApp(const QDAssistantFacilities& facilities, CommandNumber command,
                                            const QDAssistantOptions& options, QDAssistantSendCompletion completion) {
  QDAssistantSendCommandToSystemMediaAppForOrigin(facilities, nullptr, command, options, std::move(completion));
}

// The send error is not passed on: the completion receives 0 in its place whatever happened.
// Callers have to judge the outcome by the statuses, as the feedback command does. The completion
// may be empty.
void QDAssistantSendCommandToNowPlayingAppForOrigin(const QDAssistantFacilities& facilities, CommandNumber command,
                                                    const QDAssistantOptions& options, const OriginRef& origin,
                                                    QDAssistantSendCompletion completion) {
  facilities.mediaRemote->sendCommand_toNowPlayingAppOfOrigin(
      command, QDAssistantTaggedOptions(options), origin, DispatchQueue::main(),
      [completion = std::move(completion)](SendError, const ReturnStatuses& statuses) {
        if (completion) completion(0, statuses);
      });
}

void QDAssistantSendCommandToNowPlayingApp(const QDAssistantFacilities& facilities, CommandNumber command,
                                           const QDAssistantOptions& options, QDAssistantSendCompletion completion) {
  QDAssistantSendCommandToNowPlayingAppForOrigin(facilities, command, options, nullptr, std::move(completion));
}

// Passes no completion, so the caller does not learn whether the mode was changed.
void QDAssistantSetSystemMediaAppShuffleMode(const QDAssistantFacilities& facilities, int32_t shuffleMode) {
  Value::Dictionary options;
  options[Value(OptionKey::kShuffleMode)] = Value(shuffleMode);
  QDAssistantSendCommandToSystemMediaApp(facilities, QDAssistantCommand::kSetShuffleMode, options, nullptr);
}

// Sends one command to each endpoint matching the decoded UIDs and answers with a single combined
// reply. Finding and connecting happen on the calling thread; the sends run in parallel, are
// tracked by a dispatch group, and the reply follows once all of them have finished.
void QDAssistantSendBarebonesCommandToHashedRouteUIDs(const QDAssistantFacilities& facilities, CommandNumber command,
                                                      const QDAssistantOptions& options,
                                                      const std::vector<std::string>& hashedRouteUIDs,
                                                      assistanthost::ReplyCompletion completion) {
  auto reply = [completion](const Value& value) {
    if (completion) completion(value);
  };
  const auto decoded = QDAssistantDecodeHashedRouteUIDs(hashedRouteUIDs);
  // Decoding is all or nothing. If three hashed UIDs come in and two can be decoded, the request
  // fails without sending to those two.
  if (!decoded || decoded->size() != hashedRouteUIDs.size()) {
    reply(QDAssistantFailedReply());
    return;
  }
  const auto uids = QDAssistantDecodedUIDs(*decoded);
  log()->logDefault("Sending command %{public}@ to %{public}@", QDAssistantDescribeCommand(command),
                    QDAssistantDescribeList(uids));
  const Value::Dictionary tagged = QDAssistantTaggedOptions(options);
  const bool setQueue = command == QDAssistantCommand::kSetPlaybackQueue;
  // Written from callbacks on the main queue and on global queues, hence the mutex. The flag goes
  // from false to true and is not reset, so one failure decides the reply.
  struct State {
    std::mutex mutex;
    bool failed = false;
    void fail() {
      std::lock_guard lock(mutex);
      failed = true;
    }
  };
  auto state = std::make_shared<State>();
  auto group = DispatchGroup::create();
  // Tells whether at least one endpoint got as far as entering the group.
  bool started = false;
  auto remote = facilities.mediaRemote;
  if (!uids.empty()) {
    log()->logDefault("Discovering UIDs: %{public}@", QDAssistantDescribeList(uids));
    for (const auto& endpoint :
         QDAssistantCopyEndpointsMatchingUIDs(facilities, uids, kQDAssistantEndpointFeaturesRemoteControl)) {
      // An endpoint that cannot be connected is skipped without being counted as a failure. With
      // two endpoints, one unreachable and one that accepts the command, the reply is success. A
      // local endpoint needs no connection.
      if (!endpoint->isLocalEndpoint && !QDAssistantConnectToEndpoint(facilities, endpoint)) continue;
      log()->logDefault("Successfully connected to: %{public}@", endpoint);
      OriginRef origin;
      if (endpoint->isLocalEndpoint) {
        origin = remote->localOrigin();
      } else if (!endpoint->externalDevice) {
        log()->logDefault("No external device object for endpoint: %{public}@", endpoint);
      } else {
        origin = endpoint->externalDevice->customOrigin;
      }
      // Unlike a failed connection, a missing origin does count: the final reply will be a failure
      // even if the other endpoints succeed.
      if (!origin) {
        state->fail();
        continue;
      }
      started = true;
      // Entered before the asynchronous call so that the group cannot be seen as empty too early.
      // Both ways through the callback must leave exactly once; a missed leave would keep the
      // reply from being sent.
      group->enter();
      remote->getNowPlayingClient(
          origin, DispatchQueue::main(),
          [=](const std::optional<std::string>& bundleIdentifier, const ErrorRef& error) {
            if (error) {
              state->fail();
              group->leave();
              return;
            }
            // Resolution and the endpoint send block; keep them off the main queue.
            DispatchQueue::global(0)->async([=] {
              auto destination = QDAssistantCreateRemoteControlDestinationForBundleIdentifier(
                  facilities, hashedRouteUIDs, bundleIdentifier);
              ReturnStatuses statuses;
              if (QDAssistantSendCommandToEndpoint(facilities, endpoint, command, tagged, setQueue, destination,
                                                   &statuses)) {
                state->fail();
              }
              group->leave();
            });
          });
    }
  }
  // A group that was not entered would notify straight away with failed still false when all
  // endpoints were skipped, and so report success for a command sent nowhere. This case is
  // answered separately.
  if (!started) {
    log()->logDefault("Sending failure response.");
    reply(QDAssistantFailedReply());
    return;
  }
  group->notify(DispatchQueue::main(), [state, reply] {
    bool failed;
    {
      std::lock_guard lock(state->mutex);
      failed = state->failed;
    }
    const Value response = failed ? QDAssistantFailedReply() : QDAssistantSucceededReply();
    log()->logDefault("Sending response: %{public}@", response);
    reply(response);
  });
}

// Compares command numbers alone, so an empty list of supported commands gives false.
void QDAssistantIsCommandSupportedForOrigin(const QDAssistantFacilities& facilities, CommandNumber command,
                                            const OriginRef& origin, std::function<void(bool)> completion) {
  facilities.mediaRemote->getSupportedCommands(
      origin, DispatchQueue::main(),
      [command, completion = std::move(completion)](const std::vector<platform::mediaremote::SupportedCommand>& list) {
        const bool supported = std::any_of(list.begin(), list.end(), [command](const auto& c) { return c.command == command; });
        if (completion) completion(supported);
      });
}

// Runs in asynchronous steps: get the companion origin, check support for the command there, fetch
// the now playing info, then send. The same origin is used throughout, so the check and the send
// concern the same player.
void QDAssistantSendFeedbackCommand(const QDAssistantFacilities& facilities, CommandNumber command,
                                    assistanthost::ReplyCompletion completion) {
  log()->logDefault("Sending feedback command %{public}@", QDAssistantDescribeCommand(command));
  auto reply = [completion](const Value& value) {
    if (completion) completion(value);
  };
  QDAssistantWatchGetCompanionOriginIfAvailable(facilities, [facilities, command, reply](const OriginRef& origin) {
    QDAssistantIsCommandSupportedForOrigin(
        facilities, command, origin, [facilities, command, reply, origin](bool supported) {
          log()->logDefault("Fetching info about now playing item for feedback command...");
          auto remote = facilities.mediaRemote;
          remote->getNowPlayingInfo(origin, false, DispatchQueue::main(), [=](const Value::Dictionary& info) {
            // The default failure code, settled before the send because both failure paths below
            // use it. It changes to kCannotLikeSharedRadioStation when building the options
            // reports a shared item.
            int64_t failureCode = platform::assistanthost::ErrorCode::kCannotLikeLocalMediaEntity;
            Value::Dictionary options;
            auto musicApp = info.find(Value(platform::mediaremote::InfoKey::kIsMusicApp));
            // A missing key or a value that is not a boolean counts as false. The command then
            // goes out with no options beyond the tag.
            if (musicApp != info.end() && musicApp->second.asBool().value_or(false)) {
              bool shared = false;
              options = remote->feedbackOrPurchaseCommandOptions(command, info, shared);
              if (shared) failureCode = platform::assistanthost::ErrorCode::kCannotLikeSharedRadioStation;
            }
            // Support is known before the info is fetched but tested here, since the failure code
            // in the reply depends on that info.
            if (!supported) {
              log()->logError("Feedback command is NOT supported by now playing item.");
              reply(QDAssistantFailedReplyWithErrorCode(failureCode));
              return;
            }
            log()->logDefault(
                "Feedback command is supported by now playing item. Sending command with options: %{public}@",
                Value(options));
            // The statuses decide the reply, as this helper does not forward the send error.
            QDAssistantSendCommandToNowPlayingAppForOrigin(
                facilities, command, options, origin, [reply, failureCode](SendError, const ReturnStatuses& statuses) {
                  reply(QDAssistantCastrelContainsSuccessfulStatus(statuses)
                            ? QDAssistantSucceededReply()
                            : QDAssistantFailedReplyWithErrorCode(failureCode));
                });
          });
        });
  });
}

// Fills in a destination that names no devices, packs the queue into options and sends
// kSetPlaybackQueue. It may wait for replies that are delivered on the main queue, so calling it
// from there would block the queue that has to deliver them.
void QDAssistantSendPlaybackQueueToDestination(const QDAssistantFacilities& facilities,
                                               const QDAssistantPlaybackQueueDescription& playbackQueue,
                                               const QDAssistantRemoteControlDestinationRef& given,
                                               QDAssistantDestinationCompletion completion) {
  auto remote = facilities.mediaRemote;
  QDAssistantRemoteControlDestinationRef destination = given;
  // A null destination skips this step and gets a default one further down.
  if (destination && destination->outputDeviceUIDs().empty()) {
    const auto identity = QDAssistantGetLocalPairingIdentity(facilities);
    const auto localEndpoint = remote->localEndpoint();
    if (remote->isAudioAccessory() && (!identity || (localEndpoint && localEndpoint->isProxyGroupPlayer))) {
      log()->logDefault("Proxy group player breakout.");
      auto copy = destination->mutableCopy();
      // Addresses the accessory by its own identifier, the pairing identity first and the local
      // endpoint's identifier second. QDAssistantSendCommandToDestination matches either against
      // the UIDs and then handles the command locally.
      copy->setOutputDeviceUIDs({identity ? *identity : (localEndpoint ? localEndpoint->uniqueIdentifier : std::string())});
      destination = copy;
    } else {
      auto leader = QDAssistantHandoff<std::pair<EndpointRef, ErrorRef>>::create();
      remote->getGroupLeaderOfLocalDevice(5.0, DispatchQueue::main(),
                                          [leader](const EndpointRef& e, const ErrorRef& error) { leader->offer({e, error}); });
      const auto [endpoint, error] = leader->wait(-1).value_or(std::pair<EndpointRef, ErrorRef>{});
      // An endpoint is used even when an error comes with it; the error is merely logged. Setting
      // it as the output group leads to a direct endpoint send later on.
      if (endpoint) {
        if (error) {
          log()->logError("Group leader endpoint is: %{public}@ error: %{public}@", endpoint, error);
        } else {
          log()->logDefault("Group leader endpoint is: %{public}@", endpoint);
        }
        // Changes go into a copy, so the destination object passed in by the caller stays as it
        // was.
        auto copy = destination->mutableCopy();
        copy->setOutputGroup(endpoint);
        // Having no group leader is an expected state on these device types. The group ID set
        // below makes QDAssistantSendCommandToDestination process the command locally.
        destination = copy;
      } else if ((remote->isSetTopBox() || remote->isAudioAccessory()) && error &&
                 error->is(platform::mediaremote::kErrorDomain, platform::mediaremote::ErrorCode::kNoGroupLeader)) {
        auto identity = QDAssistantHandoff<std::optional<std::string>>::create();
        remote->getLocalReceiverGroupingIdentity(DispatchQueue::main(),
                                                 [identity](const std::optional<std::string>& id) { identity->offer(id); });
        auto copy = destination->mutableCopy();
        copy->setOutputGroupID(identity->wait(-1).value_or(std::nullopt));
        destination = copy;
      }
    }
  }
  auto record = playbackQueue.createRemotePlaybackQueue();
  Value::Dictionary options;
  if (record) options[Value(OptionKey::kSystemAppPlaybackQueueData)] = Value(record->externalRepresentation());
  if (auto context = playbackQueue.contextID()) options[Value(OptionKey::kContextID)] = Value(*context);
  if (!destination) destination = std::make_shared<QDAssistantRemoteControlDestination>();
  QDAssistantSendCommandToDestination(
      facilities, QDAssistantCommand::kSetPlaybackQueue, options, destination,
      [&record, &completion](SendError sendError, int64_t code, const ReturnStatuses& statuses) {
        record.reset();
        if (completion) completion(sendError, code, statuses);
      });
}

// Answers without sending anything. A null destination or origin counts as local and succeeds; an
// origin that is not local gives kPlaybackDestinedForCompanion.
assistanthost::HostObject QDAssistantCreateSuccessfulDryRunResponse(const QDAssistantRemoteControlDestinationRef& destination) {
  const auto& origin = destination ? destination->origin() : nullptr;
  if (!origin || origin->isLocal()) return assistanthost::commandSucceeded();
  return assistanthost::commandFailed(std::nullopt, platform::assistanthost::ErrorCode::kPlaybackDestinedForCompanion);
}

// Returns 0 or a send error: 2 when there is no endpoint or it has no external device, 6 when that
// device has no origin, otherwise the code from MediaRemote. Blocks for up to kEndpointSendWait.
platform::mediaremote::SendError QDAssistantSendCommandToEndpoint(
    const QDAssistantFacilities& facilities, const EndpointRef& endpoint, CommandNumber command,
    const Value::Dictionary& options, bool setQueue, const QDAssistantRemoteControlDestinationRef& destination,
    ReturnStatuses* outStatuses) {
  // Cleared first so that a failing return cannot leave statuses from an earlier send. The pointer
  // may be null.
  if (outStatuses) outStatuses->clear();
  auto remote = facilities.mediaRemote;
  OriginRef origin;
  if (endpoint && endpoint->isLocalEndpoint) {
    origin = remote->localOrigin();
  } else {
    // The connection result is not tested here; the checks that follow decide whether there is a
    // usable device and origin.
    QDAssistantConnectToEndpoint(facilities, endpoint);
    if (!endpoint || !endpoint->externalDevice) {
      log()->logError("Endpoint does not have an external device.");
      return 2;
    }
    origin = endpoint->externalDevice->customOrigin;
    if (!origin) {
      log()->logError("External device does not have an origin.");
      return 6;
    }
  }
  auto path = destination ? destination->createPlayerPath() : std::make_shared<platform::mediaremote::PlayerPath>();
  // The origin of the endpoint replaces whatever the destination's path held, so the command goes
  // to the endpoint passed in.
  path->origin = origin;
  log()->logDefault("Sending command to remote origin %@...", origin);
  auto handoff = QDAssistantHandoff<std::pair<SendError, ReturnStatuses>>::create();
  remote->sendCommand_toPlayerPath(command, options, *path, setQueue, DispatchQueue::global(0),
                                   [handoff](SendError error, const ReturnStatuses& statuses) {
                                     if (error) {
                                       log()->logError("Failed to send command to external device. err = %ld",
                                                       static_cast<long>(error));
                                     } else {
                                       log()->logDefault("Successfully sent command to external device. Statuses = %@",
                                                         Value(Value::Array(statuses.begin(), statuses.end())));
                                     }
                                     handoff->offer({error, statuses});
                                   });
  auto answer = handoff->wait(kEndpointSendWait);
  // No answer in time also returns 0, but with the statuses left empty. A zero therefore does not
  // prove delivery, which is why externalSend inspects the statuses too.
  if (!answer) return 0;
  if (!answer->first && outStatuses) *outStatuses = answer->second;
  return answer->first;
}

// Has MediaRemote group the devices and send the command in one call, then waits for the outcome.
// The grouping error goes out through outError, which may be null, and the statuses are returned.
ReturnStatuses _QDAssistantGroupDevicesAndSendCommand(const QDAssistantFacilities& facilities,
                                                      const std::vector<OutputDeviceRef>& devices,
                                                      CommandNumber command, const Value::Dictionary& options,
                                                      bool setQueue,
                                                      const QDAssistantRemoteControlDestinationRef& destination,
                                                      ErrorRef* outError) {
  auto path = destination ? destination->createPlayerPath() : std::make_shared<platform::mediaremote::PlayerPath>();
  log()->logDefault("Creating an endpoint and sending command to devices: %{public}@...", QDAssistantDescribeDevices(devices));
  Value::Dictionary withSendOptions = options;
  // This call has no setQueue parameter, so the flag travels in the options as 1 or 0. The
  // caller's dictionary is constant, hence the copy.
  withSendOptions[Value(OptionKey::kSendOptionsNumber)] = Value(int32_t(setQueue ? 1 : 0));
  auto handoff = QDAssistantHandoff<std::pair<ErrorRef, ReturnStatuses>>::create();
  facilities.mediaRemote->groupDevicesAndSendCommand(devices, command, withSendOptions, *path, DispatchQueue::global(0),
                                                     [handoff](const ErrorRef& error, const ReturnStatuses& statuses) {
                                                       handoff->offer({error, statuses});
                                                     });
  auto answer = handoff->wait(-1).value_or(std::pair<ErrorRef, ReturnStatuses>{});
  if (outError) *outError = answer.first;
  return answer.second;
}

// Chooses the route, waits for it and reports on the calling thread before returning. Options are
// tagged here, so callers can pass them untagged.
void QDAssistantSendCommandToDestination(const QDAssistantFacilities& facilities, CommandNumber command,
                                         const QDAssistantOptions& options,
                                         const QDAssistantRemoteControlDestinationRef& destination,
                                         QDAssistantDestinationCompletion completion) {
  auto remote = facilities.mediaRemote;
  const auto identity = QDAssistantGetLocalPairingIdentity(facilities);
  const Value::Dictionary tagged = QDAssistantTaggedOptions(options);
  const bool setQueue = command == QDAssistantCommand::kSetPlaybackQueue;
  auto target = destination ? destination : std::make_shared<QDAssistantRemoteControlDestination>();
  Result result;
  const auto& uids = target->outputDeviceUIDs();
  // With no group, UIDs or group ID there are no outputs to arrange, so the command goes straight
  // to the local player.
  if (!target->outputGroup() && uids.empty() && !target->outputGroupID()) {
    result = localSend(facilities, command, tagged, setQueue, target);
  } else {
    const auto localEndpoint = remote->localEndpoint();
    const std::string localUID = localEndpoint ? localEndpoint->uniqueIdentifier : std::string();
    auto contains = [&uids](const std::string& uid) { return std::find(uids.begin(), uids.end(), uid) != uids.end(); };
    bool local = false;
    // This device can be named by its pairing identity or by its local endpoint. The test for an
    // empty localUID keeps an empty entry in the list from matching when there is no local
    // endpoint.
    if ((identity && contains(*identity)) || (!localUID.empty() && contains(localUID))) {
      log()->logDefault("Local identifier requested, processing locally.");
      local = true;
    } else if (target->outputGroupID()) {
      log()->logDefault("Existing group ID requested, processing locally.");
      local = true;
    }
    if (!local) result = externalSend(facilities, command, tagged, setQueue, target);
    // On the local path result is still null here, and the test of local comes first so that it is
    // not dereferenced. The second half is the fallback for devices that were found but cannot be
    // controlled remotely.
    if (local || (result->error() &&
                  result->error()->is(QDAssistantErrorDomain, QDAssistantErrorCode::kNotRemoteControllable))) {
      result = localPreparation(facilities, command, tagged, setQueue, target);
    }
  }
  // Checked after the routing, so a command without a completion is still sent.
  if (!completion) return;
  const auto& error = result->error();
  if (!error) {
    // Looked for before the domain test so that a send error reaches the first argument whatever
    // its domain. A wrapped send error 2 arrives as (2, 0), while kInvalidOutputDevices arrives as
    // 0 followed by its own code.
    completion(0, 0, result->returnStatuses());
  } else if (const Value* sendError = error->userInfoValue(QDAssistantCastrelSendCommandErrorCodeUserInfoKey)) {
    completion(static_cast<SendError>(sendError->asUInt64().value_or(0)), 0, result->returnStatuses());
  } else if (error->domain() == QDAssistantErrorDomain) {
    completion(0, error->code(), result->returnStatuses());
  } else {
    // An error from any other domain has no code the completion could carry, so it is reported as
    // the general send error 2.
    completion(2, 0, result->returnStatuses());
  }
}
