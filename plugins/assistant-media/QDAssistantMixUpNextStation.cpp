#include "plugins/assistant-media/QDAssistantMixUpNextStation.h"

#include "platform/dispatch/queue.h"
#include "plugins/assistant-media/QDAssistantHostCodes.h"
#include "plugins/assistant-media/QDAssistantMediaLibraryAdditions.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/QDAssistantProtocol.h"
#include "plugins/assistant-media/QDAssistantSetQueue.h"
#include "plugins/assistant-media/availability.h"
#include "plugins/assistant-media/errors.h"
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

platform::DispatchQueueRef answerQueue() { return platform::DispatchQueue::global(0); }

// nullopt: the endpoint cannot be reached (no external device); nullptr: this device.
std::optional<mr::OriginRef> originForEndpoint(const mr::EndpointRef& endpoint) {
  if (!endpoint || endpoint->isLocalEndpoint) return mr::MediaRemote::shared()->localOrigin();
  QDAssistantConnectToEndpoint(endpoint);
  if (!endpoint->externalDevice) return std::nullopt;
  return endpoint->externalDevice->customOrigin;
}

// The companion's origin, else the group leader's; nullopt when neither can be had.
std::optional<mr::OriginRef> resolveOrigin() {
  auto companion = QDAssistantHandoff<mr::OriginRef>::create();
  QDAssistantWatchGetCompanionOriginIfAvailable([companion](const mr::OriginRef& origin) { companion->offer(origin); });
  if (auto origin = companion->wait(-1).value_or(nullptr)) return origin;

  using Leader = std::pair<mr::EndpointRef, platform::ErrorRef>;
  auto leader = QDAssistantHandoff<Leader>::create();
  mr::MediaRemote::shared()->getGroupLeaderOfLocalDevice(
      kGroupLeaderTimeout, answerQueue(),
      [leader](const mr::EndpointRef& endpoint, const platform::ErrorRef& error) { leader->offer({endpoint, error}); });
  const auto answer = leader->wait(-1);
  if (!answer) return std::nullopt;
  if (!answer->second) {
    QDAssistantLog()->logDefault("Group leader endpoint is: %{public}@", answer->first);
  } else {
    QDAssistantLog()->logError("Group leader endpoint is: %{public}@ error: %{public}@", answer->first,
                               answer->second->safeDescription());
    if (!answer->second->is(mr::kErrorDomain, mr::ErrorCode::kNoGroupLeader)) return std::nullopt;
  }
  return originForEndpoint(answer->first);
}

struct SendResult {
  mr::SendError error = 0;
  mr::ReturnStatuses statuses;
};

SendResult sendToSystemMediaApp(const mr::OriginRef& origin, uint32_t command, Value::Dictionary options) {
  auto handoff = QDAssistantHandoff<SendResult>::create();
  QDAssistantSendCommandToSystemMediaAppForOrigin(origin, command, options,
                                                  [handoff](mr::SendError error, const mr::ReturnStatuses& statuses) {
                                                    handoff->offer(SendResult{error, statuses});
                                                  });
  return handoff->wait(-1).value_or(SendResult{1, {}});
}

// The queue request's outcome as one number: 0 when delivered and taken.
int64_t resultOf(const SendResult& sent) {
  if (sent.error != 0) return sent.error;
  if (QDAssistantCastrelContainsSuccessfulStatus(sent.statuses)) return 0;
  const uint32_t first = QDAssistantGetFirstNonLegacyStatus(sent.statuses);
  return first == 0 ? 1 : first;
}

Value::Dictionary queueOptions(const mr::SystemAppPlaybackQueueRef& record) {
  Value::Dictionary options;
  if (record) options[Value(mr::OptionKey::kSystemAppPlaybackQueueData)] = Value(record->externalRepresentation());
  return options;
}

}  // namespace

std::optional<QDURL> QDAssistantCreateUniversalTrackIdentifierURL(int64_t contentOrigin, const std::string& identifier) {
  if (identifier.empty() || identifier == "/") return std::nullopt;
  return QDURL::fromComponents("x-castrel-track", std::to_string(contentOrigin), "/" + identifier);
}

// --- Mixora summon ---

void QDAssistantMixoraSummon::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  const auto reply = [completion](const HostObject& object) {
    QDAssistantStopBackgroundDiscovery();
    if (completion) completion(QDAssistantReplyValue(object));
  };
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
  const auto track = QDAssistantCreateUniversalTrackIdentifierURL(
      QDAssistantProtocolContentOriginFromEntityIdentifier(*seed), seed->lastPathComponent());
  if (!track) return fail("Cannot make track URL");
  auto queue = QDAssistantMixoraPlaybackQueue::mixoraQueueWithContextID_seedTrack(refId(), *track);
  queue->setShouldImmediatelyStartPlayback(startPlaying.value_or(false));

  auto companion = QDAssistantHandoff<mr::OriginRef>::create();
  QDAssistantWatchGetCompanionOriginIfAvailable([companion](const mr::OriginRef& origin) { companion->offer(origin); });
  const auto origin = companion->wait(-1).value_or(nullptr);
  auto options = queueOptions(queue->createRemotePlaybackQueue());
  uint32_t command = QDAssistantCommand::kSetPlaybackQueue;
  if (upNextInsertLocation) {
    command = QDAssistantCommandInsertIntoPlaybackQueue;
    options[Value(mr::OptionKey::kInsertionPosition)] =
        Value(QDAssistantInsertionPositionFromString(&*upNextInsertLocation));
  } else if (const auto context = queue->contextID(); context && !context->empty()) {
    options[Value(mr::OptionKey::kContextID)] = Value(*context);
  }
  const int64_t result = resultOf(sendToSystemMediaApp(origin, command, std::move(options)));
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
  const auto url = QDAssistantIdentifierOf(collection);
  if (!url || url->scheme().empty()) return nullptr;
  switch (QDAssistantProtocolContentOriginFromEntityIdentifier(*url)) {
    case QDAssistantContentOriginDevice:
    case QDAssistantContentOriginUniversal: {
      const auto library = QDMediaItemCollectionRepresentation(collection);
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
      if (ids.empty()) ids.push_back(Value(QDAssistantIdentifierNumber(*url)));
      return QDAssistantStoreTracklistPlaybackQueue::storeTracklistQueueWithContextID_storeItemIDs_collectionIdentifierSet(
          refId(), ids, QDAssistantCollectionIdentifierSetForIdentifier(url));
    }
    default:
      return nullptr;
  }
}

void QDAssistantAddMediaItemsToUpNextQueue::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  const auto finish = [completion](const HostObject& reply) {
    QDAssistantLog()->logDefault("Completing QDAssistantAddMediaItemsToUpNextQueue plugin.");
    QDAssistantStopBackgroundDiscovery();
    if (completion) completion(QDAssistantReplyValue(reply));
  };
  const auto failPlain = [completion] {
    QDAssistantStopBackgroundDiscovery();
    if (completion) completion(QDAssistantFailedReply());
  };
  QDAssistantLog()->logDefault("Entering QDAssistantAddMediaItemsToUpNextQueue plugin.");
  std::optional<mr::OriginRef> origin;
  if (hashedRouteUIDs().empty()) {
    origin = resolveOrigin();
  } else {
    const auto decoded = QDAssistantDecodeHashedRouteUIDs(hashedRouteUIDs());
    if (!decoded || decoded->empty()) return failPlain();
    using Found = std::pair<mr::EndpointRef, platform::ErrorRef>;
    auto handoff = QDAssistantHandoff<Found>::create();
    mr::MediaRemote::shared()->searchEndpointForOutputDeviceUID(
        decoded->begin()->first, kEndpointFeaturesRemoteControl, 5.0, answerQueue(),
        [handoff](const mr::EndpointRef& endpoint, const mr::OutputDeviceRef&, const platform::ErrorRef& error) {
          handoff->offer({endpoint, error});
        });
    const auto found = handoff->wait(-1);
    if (!found || found->second) return failPlain();
    origin = originForEndpoint(found->first);
  }
  if (!origin) return failPlain();

  const std::string mode = insertLocation.value_or("(null)");
  QDAssistantLog()->logDefault("Performing add (mode: %{public}@) to origin %{public}@", mode, *origin);
  platform::ErrorRef error;
  const auto queue = mediaCollection ? _createPlaybackQueueWithCollection_error(*mediaCollection, &error) : nullptr;
  if (!queue) {
    QDAssistantLog()->logError("Unable to create playback queue: %{public}@", error);
    return finish(commandFailed(std::nullopt, code::kInvalidContentOrigin));
  }
  const int32_t position = QDAssistantInsertionPositionFromString(insertLocation ? &*insertLocation : nullptr);
  auto record = queue->createRemotePlaybackQueue();
  if (record) record->setField(mr::QueueField::kShouldImmediatelyStartPlayback, Value(false));

  auto commands = QDAssistantHandoff<std::vector<mr::SupportedCommand>>::create();
  mr::MediaRemote::shared()->getSupportedCommands(*origin, answerQueue(),
                                                  [commands](const std::vector<mr::SupportedCommand>& list) {
                                                    commands->offer(list);
                                                  });
  std::vector<QDAssistantCommandInfo> infos;
  for (const auto& c : commands->wait(-1).value_or(std::vector<mr::SupportedCommand>{})) {
    // The service's command information names no insertion positions; an enabled insert
    // command takes all three.
    infos.push_back({c.command, c.enabled, {0, 1, 2}});
  }
  if (!_isInsertionPositionSupported_supportedCommands(position, infos)) {
    return finish(commandFailed(std::nullopt, extra::kUpNextNotSupportedForCurrentQueue));
  }
  QDAssistantLog()->logDefault("Sending add request");
  auto options = queueOptions(record);
  options[Value(mr::OptionKey::kInsertionPosition)] = Value(position);
  const int64_t result = resultOf(sendToSystemMediaApp(*origin, QDAssistantCommandInsertIntoPlaybackQueue, options));
  if (result == 0) return finish(commandSucceeded());
  finish(commandFailed(platform::format("Castrel command failed. err = %ld", static_cast<long>(result))));
}

// --- create station ---

void QDAssistantCreateRadioStation::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  if (!stationURL) {
    QDAssistantStopBackgroundDiscovery();
    if (completion) completion(QDAssistantFailedReplyWithReason("No station URL was provided."));
    return;
  }
  Value::Dictionary options{{Value(QDAssistantStationURLOptionKey), Value(stationURL->absoluteString())},
                            {Value(QDAssistantBeginRadioPlaybackOptionKey), Value(startPlaying.value_or(false))}};
  if (!refId().empty()) options[Value(mr::OptionKey::kContextID)] = Value(refId());
  if (!hashedRouteUIDs().empty()) {
    QDAssistantSendBarebonesCommandToHashedRouteUIDs(QDAssistantCommandCreateRadioStation, options, hashedRouteUIDs(),
                                                     completion);
    return;
  }
  const auto origin = resolveOrigin();
  if (!origin) {
    QDAssistantStopBackgroundDiscovery();
    if (completion) completion(QDAssistantFailedReply());
    return;
  }
  const std::string url = stationURL->absoluteString();
  QDAssistantSendCommandToSystemMediaAppForOrigin(
      *origin, QDAssistantCommandCreateRadioStation, options,
      [url, completion](mr::SendError, const mr::ReturnStatuses& statuses) {
        QDAssistantStopBackgroundDiscovery();
        if (!completion) return;
        if (QDAssistantCastrelContainsSuccessfulStatus(statuses)) return completion(QDAssistantSucceededReply());
        completion(QDAssistantFailedReplyWithReason(platform::format(
            "The system media app reported that creating the station was unsuccessful. (stationURL = %@)", url)));
      });
}

void QDAssistantRegisterMixUpNextStationHandlers(platform::assistanthost::HandlerTable& table) {
  QDAssistantRegisterCommandClass<QDAssistantMixoraSummon>(table, "QDAssistantMixoraSummon");
  QDAssistantRegisterCommandClass<QDAssistantAddMediaItemsToUpNextQueue>(table, "QDAssistantAddMediaItemsToUpNextQueue");
  QDAssistantRegisterCommandClass<QDAssistantCreateRadioStation>(table, "QDAssistantCreateRadioStation");
}
