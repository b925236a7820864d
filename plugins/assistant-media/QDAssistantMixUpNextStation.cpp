/*
 * Turns assistant commands into commands for the system media app at a chosen origin, and folds
 * the send error and return statuses into one reply. The summon runs synchronously, blocking on
 * handoffs, while the up-next and station handlers finish in callbacks. Those two share
 * resolveOrigin when no routes are named; with routes, the up-next handler searches for an
 * endpoint itself and the station handler passes its completion to the barebones sender. An
 * up-next insertion first builds a queue, then asks the origin what it supports, and sends only if
 * the requested position is listed. Background discovery is stopped before a reply made here goes
 * out.
 */
#include "plugins/assistant-media/QDAssistantMixUpNextStation.h"

#include "platform/dispatch/queue.h"
#include "plugins/assistant-media/QDAssistantHostCodes.h"
#include "plugins/assistant-media/QDAssistantMediaLibraryAdditions.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/QDAssistantProtocol.h"
#include "plugins/assistant-media/QDAssistantSetQueue.h"
#include "plugins/assistant-media/availability.h"
#include "plugins/assistant-media/errors.h"
#include "plugins/assistant-media/fields.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/routes.h"
#include "plugins/assistant-media/sending.h"

namespace ml = platform::medialibrary;
namespace mr = platform::mediaremote;
namespace code = platform::assistanthost::ErrorCode;
namespace extra = QDAssistantHostErrorCode;
using platform::Value;
using platform::assistanthost::HostObject;
using platform::assistanthost::commandFailed;
using platform::assistanthost::commandSucceeded;

namespace {

constexpr uint32_t kEndpointFeaturesRemoteControl = 8;
constexpr double kGroupLeaderTimeout = 5.0;
constexpr double kRouteSearchTimeout = 5.0;
// How long past its own timeout a search may take to answer before the wait gives up.
constexpr double kAnswerGrace = 1.0;

// Route search answers arrive on this global queue because the searching thread is blocked in a
// handoff meanwhile; a queue served by that same thread could not deliver the answer until the
// wait had given up.
platform::DispatchQueueRef answerQueue() { return platform::DispatchQueue::global(0); }

// nullopt: the endpoint cannot be reached (no external device); nullptr: this device.
std::optional<mr::OriginRef> originForEndpoint(const QDAssistantFacilities& facilities,
                                               const mr::EndpointRef& endpoint) {
  // A missing endpoint counts as this device, which is what lets resolveOrigin fall back to the
  // local origin when there is no group leader.
  if (!endpoint || endpoint->isLocalEndpoint) return facilities.mediaRemote->localOrigin();
  // Connecting comes before externalDevice is read, so the check below sees the endpoint as it
  // stands after the attempt. Reversing the two could report an endpoint as unreachable that
  // connecting would have made usable.
  QDAssistantConnectToEndpoint(facilities, endpoint);
  if (!endpoint->externalDevice) return std::nullopt;
  return endpoint->externalDevice->customOrigin;
}

// The companion's origin, else the group leader's, handed to `next`; nullopt when neither
// can be had. The group leader's answer comes on the main queue and `next` runs there.
void resolveOrigin(const QDAssistantFacilities& facilities, std::function<void(std::optional<mr::OriginRef>)> next) {
  // The callbacks capture the facilities and `next` by value, since they may run after this
  // function has returned. A companion ends the lookup at once, and the group leader is asked only
  // when the companion is null.
  QDAssistantWatchGetCompanionOriginIfAvailable(facilities, [facilities, next](const mr::OriginRef& companion) {
    if (companion) return next(companion);
    facilities.mediaRemote->getGroupLeaderOfLocalDevice(
        kGroupLeaderTimeout, platform::DispatchQueue::main(),
        [facilities, next](const mr::EndpointRef& endpoint, const platform::ErrorRef& error) {
          if (!error) {
            QDAssistantLog()->logDefault("Group leader endpoint is: %{public}@", endpoint);
          } else {
            QDAssistantLog()->logError("Group leader endpoint is: %{public}@ error: %{public}@", endpoint,
                                       error->safeDescription());
            // Having no group leader is an ordinary state, not a failure: it falls through to
            // originForEndpoint, where a null endpoint yields the local origin. Another error
            // gives nullopt, which makes the callers send a failed reply.
            if (!error->is(mr::kErrorDomain, mr::ErrorCode::kNoGroupLeader)) return next(std::nullopt);
          }
          next(originForEndpoint(facilities, endpoint));
        });
  });
}

// One answer of the media app, bundled so that it can pass through a handoff as a single value and
// be judged by resultOf.
struct SendResult {
  mr::SendError error = 0;
  mr::ReturnStatuses statuses;
};

// Makes the callback-based send blocking: the callback offers its answer to the handoff and this
// thread waits for it. The handoff is captured by value, so it stays alive for the callback even
// if the wait has already ended.
SendResult sendToSystemMediaApp(const QDAssistantFacilities& facilities, const mr::OriginRef& origin, uint32_t command,
                                Value::Dictionary options) {
  auto handoff = QDAssistantHandoff<SendResult>::create();
  QDAssistantSendCommandToSystemMediaAppForOrigin(facilities, origin, command, options,
                                                  [handoff](mr::SendError error, const mr::ReturnStatuses& statuses) {
                                                    handoff->offer(SendResult{error, statuses});
                                                  });
  // If the wait ends without an answer, error 1 stands in for it, so resultOf reports a failure
  // and not a success with empty statuses.
  return handoff->wait(-1).value_or(SendResult{1, {}});
}

// The queue request's outcome as one number: 0 when delivered and taken.
int64_t resultOf(const SendResult& sent) {
  // The send error outranks the statuses. With error 5 the result is 5 whatever the statuses say.
  // With error 0 and a successful status it is 0; without one, a first non-legacy status of 3
  // gives 3, and if that status is 0 the result becomes 1, so that a failure is never reported as
  // 0.
  if (sent.error != 0) return sent.error;
  if (QDAssistantCastrelContainsSuccessfulStatus(sent.statuses)) return 0;
  const uint32_t first = QDAssistantGetFirstNonLegacyStatus(sent.statuses);
  return first == 0 ? 1 : first;
}

// A null record leaves the queue data key out instead of storing an empty value. Callers add their
// own keys, such as the insertion position or the context ID, to the dictionary returned here.
Value::Dictionary queueOptions(const mr::SystemAppPlaybackQueueRef& record) {
  Value::Dictionary options;
  if (record) options[Value(mr::OptionKey::kSystemAppPlaybackQueueData)] = Value(record->externalRepresentation());
  return options;
}

}  // namespace

std::optional<QDURL> QDAssistantCreateUniversalTrackIdentifierURL(int64_t contentOrigin, const std::string& identifier) {
  // A lone slash is refused like an empty string, because it names no track and would become the
  // path \"//\" below. For content origin 2 and identifier \"45\" the components are \"2\" and
  // \"/45\".
  if (identifier.empty() || identifier == "/") return std::nullopt;
  return QDURL::fromComponents("x-castrel-track", std::to_string(contentOrigin), "/" + identifier);
}

// --- Mixora summon ---

void QDAssistantMixoraSummon::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  // Every outcome of the summon leaves through this lambda, so discovery is stopped even when the
  // host passed no completion.
  const auto reply = [completion](const HostObject& object) {
    QDAssistantStopBackgroundDiscovery();
    if (completion) completion(QDAssistantReplyValue(object));
  };
  // Used for failures found before anything is sent; these carry a reason text, while a refusal by
  // the media app carries an error code. The lambda holds `reply` by reference, so it may only be
  // called while this method is running and must not be stored in a callback.
  const auto fail = [&reply](const std::string& reason) {
    QDAssistantLog()->logError("[MixoraSummon] ERROR: %{public}@", reason);
    HostObject failed(QDAssistantMixoraClass::kSummonFailed, platform::assistanthost::Group::kMedia);
    failed.setProperty(platform::assistanthost::Property::kReason, Value(reason));
    reply(failed);
  };
  const auto seed = mediaItem ? QDAssistantIdentifierOf(*mediaItem) : std::nullopt;
  QDAssistantLog()->logDefault("[MixoraSummon] Received Mixora Summon request with seed track URL: %{public}@",
                               seed ? seed->absoluteString() : std::string("(null)"));
  if (!seed) return fail("No seed track");
  // The seed's own URL is not sent. Its content origin and last path component are repacked into
  // the universal track form, and a seed without a usable last component ends the command here.
  const auto track = QDAssistantCreateUniversalTrackIdentifierURL(
      QDAssistantProtocolContentOriginFromEntityIdentifier(*seed), seed->lastPathComponent());
  if (!track) return fail("Cannot make track URL");
  auto queue = QDAssistantMixoraPlaybackQueue::mixoraQueueWithContextID_seedTrack(refId(), *track);
  queue->setShouldImmediatelyStartPlayback(startPlaying.value_or(false));

  // Only the companion is asked here; unlike resolveOrigin, this path does not go on to the group
  // leader. The handoff turns the callback into a value, and a wait without an answer leaves the
  // origin null.
  auto companion = QDAssistantHandoff<mr::OriginRef>::create();
  QDAssistantWatchGetCompanionOriginIfAvailable(facilities_,
                                                [companion](const mr::OriginRef& origin) { companion->offer(origin); });
  const auto origin = companion->wait(-1).value_or(nullptr);
  auto options = queueOptions(queue->createRemotePlaybackQueue());
  // The command replaces the playback queue unless an insert location was given. In that case it
  // becomes an insertion and carries the position instead; the context ID is added only when
  // replacing, and only if it is not empty.
  uint32_t command = QDAssistantCommand::kSetPlaybackQueue;
  if (upNextInsertLocation) {
    command = QDAssistantCommandInsertIntoPlaybackQueue;
    options[Value(mr::OptionKey::kInsertionPosition)] =
        Value(QDAssistantInsertionPositionFromString(&*upNextInsertLocation));
  } else if (const auto context = queue->contextID(); context && !context->empty()) {
    options[Value(mr::OptionKey::kContextID)] = Value(*context);
  }
  // From here on the numeric result decides the reply: 0 means the app took the queue, and another
  // number goes back to the host as the error code of the failed summon.
  const int64_t result = resultOf(sendToSystemMediaApp(facilities_, origin, command, std::move(options)));
  if (result == 0) {
    QDAssistantLog()->logDefault("[MixoraSummon] Successfully set recommended content play queue.");
    return reply(HostObject(QDAssistantMixoraClass::kSummonSucceeded, platform::assistanthost::Group::kMedia));
  }
  QDAssistantLog()->logError("[MixoraSummon] Failed to set recommended content play queue. Castrel error = %ld",
                             static_cast<long>(result));
  HostObject failed(QDAssistantMixoraClass::kSummonFailed, platform::assistanthost::Group::kMedia);
  failed.setProperty(platform::assistanthost::Property::kErrorCode, Value(result));
  reply(failed);
}

// --- up next ---

bool QDAssistantAddMediaItemsToUpNextQueue::_isInsertionPositionSupported_supportedCommands(
    int32_t position, const std::vector<QDAssistantCommandInfo>& commands) {
  // The first entry for the insert command settles the answer, and later entries for it are not
  // looked at. If that entry is enabled and lists positions 0 and 3, a request for 3 passes, while
  // a request for 2 is logged with the list and refused. A disabled entry, or no entry at all,
  // refuses without logging.
  for (const auto& info : commands) {
    if (info.command != QDAssistantCommandInsertIntoPlaybackQueue) continue;
    if (!info.enabled) return false;
    for (int32_t p : info.supportedInsertionPositions) {
      if (p == position) return true;
    }
    Value::Array positions;
    for (int32_t p : info.supportedInsertionPositions) positions.push_back(Value(p));
    QDAssistantLog()->logError("Insertion position requested (%ld) was not supported: %{public}@",
                               static_cast<long>(position), Value(positions));
    return false;
  }
  return false;
}

std::shared_ptr<QDAssistantPlaybackQueue> QDAssistantAddMediaItemsToUpNextQueue::_createPlaybackQueueWithCollection_error(
    const HostObject& collection, platform::ErrorRef* error) {
  // A collection without an identifier, or with one that lacks a scheme, yields no queue and
  // leaves `error` untouched. Callers must therefore test the returned pointer and not the error.
  const auto url = QDAssistantIdentifierOf(collection);
  if (!url || url->scheme().empty()) return nullptr;
  switch (QDAssistantProtocolContentOriginFromEntityIdentifier(*url)) {
    case QDAssistantContentOriginDevice:
    case QDAssistantContentOriginUniversal: {
      // Device and universal collections are looked up in the media library, and the queue is
      // built from the items found there, not from the items listed in the assistant's object.
      const auto library = QDMediaItemCollectionRepresentation(facilities_, collection);
      if (!library) {
        QDAssistantLog()->logError("Collection %@ does not exist", url->absoluteString());
        if (error) *error = platform::Error::withDescription(QDAssistantAddToUpNextErrorDomain, -1,
                                                             "Collection does not exist in library");
        return nullptr;
      }
      return QDAssistantQueryPlaybackQueue::queryQueueWithContextID_query(refId(),
                                                                         ml::MediaQuery::queryWithItems(library->items()));
    }
    case QDAssistantContentOriginStore: {
      // Only store items can go into a store tracklist, so others are logged and skipped while the
      // rest keep their order. Given store item 11, device item 12 and store item 13, the list
      // becomes 11, 13.
      Value::Array ids;
      for (const auto& item : QDAssistantItemsOf(collection)) {
        const auto itemURL = QDAssistantIdentifierOf(item);
        if (QDAssistantProtocolContentOriginFromEntityIdentifier(itemURL) != QDAssistantContentOriginStore) {
          QDAssistantLog()->logError("WARNING: Unknown content origin for item %{public}@",
                                     itemURL ? itemURL->absoluteString() : std::string("(null)"));
          continue;
        }
        ids.push_back(Value(QDAssistantIdentifierNumber(*itemURL)));
      }
      // With no store item left, the collection's own number becomes the single entry, so a store
      // collection that arrives without items can still be queued.
      if (ids.empty()) ids.push_back(Value(QDAssistantIdentifierNumber(*url)));
      return QDAssistantStoreTracklistPlaybackQueue::storeTracklistQueueWithContextID_storeItemIDs_collectionIdentifierSet(
          refId(), ids, QDAssistantCollectionIdentifierSetForIdentifier(url));
    }
    default:
      return nullptr;
  }
}

void QDAssistantAddMediaItemsToUpNextQueue::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  QDAssistantLog()->logDefault("Entering QDAssistantAddMediaItemsToUpNextQueue plugin.");
  // The steps continue in the media-remote service's answers, so they hold a copy of the
  // command: the host may drop its object before the reply.
  auto command = std::make_shared<QDAssistantAddMediaItemsToUpNextQueue>(*this);
  // The copied command travels inside this lambda, which keeps it alive until continueWithOrigin
  // has been called, whether that happens in this call or later on the main queue.
  const auto withOrigin = [command, completion](std::optional<mr::OriginRef> origin) {
    command->continueWithOrigin(std::move(origin), completion);
  };
  if (hashedRouteUIDs().empty()) return resolveOrigin(facilities_, withOrigin);

  // Routes were named, so the command must go to them: if they cannot be decoded, it fails instead
  // of falling back to the companion or the group leader.
  const auto decoded = QDAssistantDecodeHashedRouteUIDs(hashedRouteUIDs());
  if (!decoded || decoded->empty()) return withOrigin(std::nullopt);
  mr::SearchRequest request;
  for (const auto& entry : *decoded) request.outputDeviceUIDs.push_back(entry.first);
  request.features = kEndpointFeaturesRemoteControl;
  request.timeout = kRouteSearchTimeout;
  using Found = std::pair<mr::EndpointRef, platform::ErrorRef>;
  auto handoff = QDAssistantHandoff<Found>::create();
  facilities_.mediaRemote->searchForOutputDevices(
      request, answerQueue(),
      [handoff](const std::vector<mr::EndpointRef>& endpoints, const std::vector<mr::OutputDeviceRef>&,
                const platform::ErrorRef& error) {
        // Only the first endpoint is kept, together with the error, because both are needed below
        // to tell a partial result from a failed search.
        handoff->offer({endpoints.empty() ? nullptr : endpoints.front(), error});
      });
  // The wait outlasts the search's own limit, 5.0 + 1.0 = 6.0, so that a search which times out
  // can still deliver its partial results before this thread gives up.
  const auto found = handoff->wait(kRouteSearchTimeout + kAnswerGrace);
  // A search that timed out with part of the routes found keeps what it found.
  const bool partial = found && found->second && found->first &&
                       found->second->is(mr::kErrorDomain, mr::ErrorCode::kTimedOutWithPartialResults);
  if (!found || (found->second && !partial)) return withOrigin(std::nullopt);
  withOrigin(originForEndpoint(facilities_, found->first));
}

void QDAssistantAddMediaItemsToUpNextQueue::continueWithOrigin(std::optional<mr::OriginRef> origin,
                                                                 platform::assistanthost::ReplyCompletion completion) {
  // Captures only the completion, so it can be copied into the service callbacks below and outlive
  // this command object.
  const auto finish = [completion](const HostObject& reply) {
    QDAssistantLog()->logDefault("Completing QDAssistantAddMediaItemsToUpNextQueue plugin.");
    QDAssistantStopBackgroundDiscovery();
    if (completion) completion(QDAssistantReplyValue(reply));
  };
  if (!origin) {
    QDAssistantStopBackgroundDiscovery();
    if (completion) completion(QDAssistantFailedReply());
    return;
  }
  const std::string mode = insertLocation.value_or("(null)");
  QDAssistantLog()->logDefault("Performing add (mode: %{public}@) to origin %{public}@", mode, *origin);
  platform::ErrorRef error;
  // A command without a collection takes the same path as a collection that gives no queue: both
  // are answered with the invalid content origin code, and the detailed error goes only to the
  // log.
  const auto queue = mediaCollection ? _createPlaybackQueueWithCollection_error(*mediaCollection, &error) : nullptr;
  if (!queue) {
    QDAssistantLog()->logError("Unable to create playback queue: %{public}@", error);
    return finish(commandFailed(std::nullopt, code::kInvalidContentOrigin));
  }
  const int32_t position = QDAssistantInsertionPositionFromString(insertLocation ? &*insertLocation : nullptr);
  auto record = queue->createRemotePlaybackQueue();
  // An insertion adds to what is queued, so the record is told not to start playback. This has to
  // happen before queueOptions, which serializes the record; a later change would not reach the
  // options.
  if (record) record->setField(mr::QueueField::kShouldImmediatelyStartPlayback, Value(false));
  auto options = queueOptions(record);
  options[Value(mr::OptionKey::kInsertionPosition)] = Value(position);
  const mr::OriginRef target = *origin;
  // The answer arrives after this method has returned, so the callback owns copies of what it
  // needs and does not touch `this`. The support check is static for the same reason.
  facilities_.mediaRemote->getSupportedCommands(
      target, platform::DispatchQueue::main(),
      [facilities = facilities_, target, position, options, finish](const std::vector<mr::SupportedCommand>& list) {
        std::vector<QDAssistantCommandInfo> infos;
        for (const auto& c : list) infos.push_back({c.command, c.enabled, c.supportedInsertionPositions});
        // Checked before sending, so that an unsupported position gets its own error code and the
        // media app's queue is left alone.
        if (!_isInsertionPositionSupported_supportedCommands(position, infos)) {
          return finish(commandFailed(std::nullopt, extra::kUpNextNotSupportedForCurrentQueue));
        }
        QDAssistantLog()->logDefault("Sending add request");
        QDAssistantSendCommandToSystemMediaAppForOrigin(
            facilities, target, QDAssistantCommandInsertIntoPlaybackQueue, options,
            [finish](mr::SendError error, const mr::ReturnStatuses& statuses) {
              const int64_t result = resultOf(SendResult{error, statuses});
              if (result == 0) return finish(commandSucceeded());
              finish(commandFailed(platform::format("Castrel command failed. err = %ld", static_cast<long>(result))));
            });
      });
}

// --- create station ---

void QDAssistantCreateRadioStation::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  // The URL is dereferenced below, so its absence has to end the command first.
  if (!stationURL) {
    QDAssistantStopBackgroundDiscovery();
    if (completion) completion(QDAssistantFailedReplyWithReason("No station URL was provided."));
    return;
  }
  Value::Dictionary options{{Value(QDAssistantStationURLOptionKey), Value(stationURL->absoluteString())},
                            {Value(QDAssistantBeginRadioPlaybackOptionKey), Value(startPlaying.value_or(false))}};
  if (!refId().empty()) options[Value(mr::OptionKey::kContextID)] = Value(refId());
  // With named routes the barebones sender takes over the completion as well, and this method must
  // not reply itself after handing it on.
  if (!hashedRouteUIDs().empty()) {
    QDAssistantSendBarebonesCommandToHashedRouteUIDs(facilities_, QDAssistantCommandCreateRadioStation, options,
                                                     hashedRouteUIDs(), completion);
    return;
  }
  // Kept as a string of its own because the failure text is put together in a callback that may
  // run after the command object is gone.
  const std::string url = stationURL->absoluteString();
  resolveOrigin(facilities_, [facilities = facilities_, options, url, completion](std::optional<mr::OriginRef> origin) {
    if (!origin) {
      QDAssistantStopBackgroundDiscovery();
      if (completion) completion(QDAssistantFailedReply());
      return;
    }
    QDAssistantSendCommandToSystemMediaAppForOrigin(
        facilities, *origin, QDAssistantCommandCreateRadioStation, options,
        [url, completion](mr::SendError, const mr::ReturnStatuses& statuses) {
          QDAssistantStopBackgroundDiscovery();
          if (!completion) return;
          // The reply rests on the returned statuses: one successful status is enough, and
          // otherwise the reason names the station's URL.
          if (QDAssistantCastrelContainsSuccessfulStatus(statuses)) return completion(QDAssistantSucceededReply());
          completion(QDAssistantFailedReplyWithReason(platform::format(
              "The system media app reported that creating the station was unsuccessful. (stationURL = %@)", url)));
        });
  });
}

bool QDAssistantMixoraSummon::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<platform::assistanthost::Command>(
      *this, field, value, QDAssistantFieldNamed("mediaItem", mediaItem),
      QDAssistantFieldNamed("startPlaying", startPlaying),
      QDAssistantFieldNamed("upNextInsertLocation", upNextInsertLocation));
}

bool QDAssistantAddMediaItemsToUpNextQueue::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<platform::assistanthost::Command>(
      *this, field, value, QDAssistantFieldNamed("mediaCollection", mediaCollection),
      QDAssistantFieldNamed("insertLocation", insertLocation));
}

// A field the host never sets leaves its optional empty: without `stationURL` the command fails,
// and without `startPlaying` the station is created with playback off.
bool QDAssistantCreateRadioStation::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<platform::assistanthost::Command>(*this, field, value,
                                                                 QDAssistantFieldNamed("stationURL", stationURL),
                                                                 QDAssistantFieldNamed("startPlaying", startPlaying));
}
