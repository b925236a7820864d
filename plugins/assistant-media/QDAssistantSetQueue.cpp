/*
 * Replaces what is playing with the media a command names. The command is copied and run on its
 * own dispatch queue, where the identifier's scheme and host choose a radio, local library or
 * store path. Each path builds a playback queue, resolves a destination from the requested routes,
 * and then either reports a dry run or sends the queue and blocks until the outcome is known. The
 * store path falls back to items in the library when streaming availability rules it out, and
 * joins the local path from there. Failures come back as reply objects with a host code or a text.
 */
#include "plugins/assistant-media/QDAssistantSetQueue.h"

#include "platform/dispatch/queue.h"
#include "platform/mediasync/mediasync.h"
#include "platform/notify/notify.h"
#include "plugins/assistant-media/QDAssistantHostCodes.h"
#include "plugins/assistant-media/QDAssistantMediaLibraryAdditions.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/QDAssistantProtocol.h"
#include "plugins/assistant-media/availability.h"
#include "plugins/assistant-media/errors.h"
#include "plugins/assistant-media/fields.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/resolution.h"
#include "plugins/assistant-media/sending.h"

namespace ml = platform::medialibrary;
namespace code = platform::assistanthost::ErrorCode;
namespace extra = QDAssistantHostErrorCode;
using platform::Value;
using platform::assistanthost::HostObject;
using platform::assistanthost::commandFailed;
using platform::assistanthost::commandSucceeded;

namespace {

// For streaming, this value limits playback to items stored on the watch; for radio, it makes the
// command fail. With 4, the watch may be the destination for streamed content too.
constexpr int64_t kAvailabilityNotPossible = 2;
// 3: companion only, the route taken when neither of the others applies.
constexpr int64_t kAvailabilityWatch = 4;

HostObject failed() { return commandFailed(); }
HostObject failedWithCode(int64_t c) { return commandFailed(std::nullopt, c); }
HostObject failedWithReason(const std::string& reason) { return commandFailed(reason); }

const char* dryRunMark(bool dryRun) { return dryRun ? " ⚠️ DRY RUN" : ""; }

ml::MediaPredicate storedOnWatch() { return ml::MediaPredicate::equalTo(ml::property::kIsLocal, true); }

// For lookups that must see an item even if system filters would hide it or it is not part of the
// library. Limits such as storedOnWatch are added by the caller.
ml::MediaQueryRef unfilteredQuery(std::vector<ml::MediaPredicate> predicates, std::optional<int64_t> grouping) {
  auto query = ml::MediaQuery::create(std::move(predicates), grouping);
  query->setIgnoresSystemFilterPredicates(true);
  query->setIncludesNonLibraryEntities(true);
  return query;
}

// The store IDs of the items of origin 3, 0 left out; other origins are skipped with
// the given line.
Value::Array storeIDsOf(const std::vector<HostObject>& items, const char* skipLine, bool logIdentifier) {
  Value::Array ids;
  for (const auto& item : items) {
    const auto url = QDAssistantIdentifierOf(item);
    if (QDAssistantProtocolContentOriginFromEntityIdentifier(url) != QDAssistantContentOriginStore) {
      // The flag must agree with the line passed in: true needs a format with one placeholder for
      // the URL, and false one without.
      if (logIdentifier) QDAssistantLog()->logError(skipLine, url ? url->absoluteString() : std::string("(null)"));
      else QDAssistantLog()->logError(skipLine);
      continue;
    }
    // The URL can be dereferenced here because a missing one has origin None and was skipped
    // above.
    const int64_t id = QDAssistantIdentifierNumber(*url);
    if (id != 0) ids.push_back(Value(id));
  }
  return ids;
}

}  // namespace

std::string QDAssistantDescribeSendError(uint32_t sendError) {
  return platform::format("The remote control command could not be sent (Castrel send error %u).", sendError);
}

std::shared_ptr<ml::IdentifierSet> QDAssistantCollectionIdentifierSetForIdentifier(const std::optional<QDURL>& identifier) {
  // The result is never null. A playlist fills the global playlist ID as text and an album fills
  // the store ID as a number, so an album URL ending in "/123" gives 123. Other schemes leave the
  // set empty.
  auto set = std::make_shared<ml::IdentifierSet>();
  if (!identifier) return set;
  if (identifier->scheme() == QDAssistantProtocolPlaylistURLScheme) {
    set->globalPlaylistID = identifier->lastPathComponent();
  } else if (identifier->scheme() == QDAssistantProtocolAlbumURLScheme) {
    set->subscriptionStoreItemID = QDAssistantIdentifierNumber(*identifier);
  }
  return set;
}

// --- shared queue-command steps ---

void QDAssistantQueueCommand::setAssistantFields(QDAssistantPlaybackQueue& queue) const {
  // An unset startPlaying counts as false. sendAndWait may still turn this on, so these fields
  // must be set before it is called.
  queue.setShouldImmediatelyStartPlayback(startPlaying.value_or(false));
  queue.setShouldOverrideManuallyCuratedQueue(overrideManuallyCuratedUpNext);
  queue.setNimboRecommendationID(recommendationID);
  queue.setNimboAssetInfo(assetInfo);
  queue.setNimboRMXMetricsInfo(QD_RMXMetricsInfo(metricsContext));
}

HostObject QDAssistantQueueCommand::sendAndWait(QDAssistantPlaybackQueue& queue,
                                                const QDAssistantRemoteControlDestinationRef& destination,
                                                bool postDataChangedNotice) const {
  // A destination that names output devices starts playing at once, whatever the command asked
  // for. This has to happen before the queue is sent below.
  if (destination && !destination->outputDeviceUIDs().empty()) queue.setShouldImmediatelyStartPlayback(true);
  struct Outcome {
    uint32_t sendError;
    int64_t errorCode;
    platform::mediaremote::ReturnStatuses statuses;
  };
  // Lets this call wait for an asynchronous result. The callback shares ownership of the handoff
  // and copies the statuses into it, so nothing refers to this stack frame.
  auto handoff = QDAssistantHandoff<Outcome>::create();
  QDAssistantSendPlaybackQueueToDestination(
      facilities_, queue, destination,
      [handoff](uint32_t sendError, int64_t errorCode, const platform::mediaremote::ReturnStatuses& statuses) {
        handoff->offer(Outcome{sendError, errorCode, statuses});
      });
  const auto outcome = handoff->wait(-1);
  if (!outcome) return failed();
  // Checked first: with a send error the command did not get through, so the error code and
  // statuses have nothing to say about playback.
  if (outcome->sendError != 0) {
    // Asked for by the local library path and not by the radio and store paths.
    if (postDataChangedNotice) platform::notify::post(QDAssistantMediaEntitiesDataChangedNotification);
    return failedWithReason(QDAssistantDescribeSendError(outcome->sendError));
  }
  // Code 0 is not yet success, since a receiver may still have reported a problem in its return
  // statuses. Codes 7 and 6 have host codes of their own, and the rest are passed on as an error
  // text.
  switch (outcome->errorCode) {
    case 0: {
      const int64_t statusCode = QDAssistantErrorCodeFromReturnStatuses(outcome->statuses);
      return statusCode == 0 ? commandSucceeded() : failedWithCode(statusCode);
    }
    case 7: return failedWithCode(extra::kRemoteCommandStoppedSilentPrimaryPlayback);
    case 6: return failedWithCode(extra::kRemoteCommandStoppedPrimaryPlayback);
    default: return failedWithReason(QDAssistantCreateError(outcome->errorCode)->localizedDescription());
  }
}

// --- entry ---

void QDAssistantSetQueue::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  performWithCompletion_serviceHelper(std::move(completion), nullptr);
}

void QDAssistantSetQueue::performWithCompletion_serviceHelper(
    platform::assistanthost::ReplyCompletion completion, std::shared_ptr<platform::assistanthost::ServiceHelper> helper) {
  // Stored before the command is copied below, so that the copy which does the work has the helper
  // too.
  _serviceHelper = std::move(helper);
  _prepare();
  auto queue = platform::DispatchQueue::create("com.orvix.sonVara.assistant.setQueue");
  // The run works on its own copy of the command: the host need not keep the command
  // alive until the reply.
  auto self = std::make_shared<QDAssistantSetQueue>(*this);
  // The work is handed to the command group's notify with a queue of its own, since sendAndWait
  // blocks and must not hold up the caller of this method. The lambda owns the copied command and
  // keeps it alive until the reply has been given.
  QDAssistantGetCommandGroup()->notify(queue, [self, completion] {
    const Value reply = QDAssistantReplyValue(self->_perform());
    QDAssistantLog()->logDefault("Set Queue (completion): notifying assistant %{public}@", reply);
    // Done for failures as well as successes, as _perform reports both by its return value, and
    // before the host hears of the result.
    QDAssistantStopBackgroundDiscovery();
    if (completion) completion(reply);
  });
}

void QDAssistantSetQueue::_prepare() {
  // Runs before the work is scheduled, so the library queries in _perform already see unfiltered
  // content. Both settings reach beyond this command: one is on the MediaQuery class, the other on
  // the shared library object.
  ml::MediaQuery::setFilteringDisabled(true);
  facilities_.mediaLibrary->setCloudFilteringType(0);
}

HostObject QDAssistantSetQueue::_perform() {
  const auto url = mediaItems ? QDAssistantIdentifierOf(*mediaItems) : std::nullopt;
  const std::string text = url ? url->absoluteString() : std::string("(null)");
  // Covers a command without media items, items without an identifier and an identifier without a
  // scheme. The paths below rely on this check and dereference mediaItems and the identifier
  // freely.
  if (!url || url->scheme().empty()) {
    QDAssistantLog()->logError("Set Queue (invalid): invoke with identifier %{public}@%{public}@", text, dryRunMark(dryRun));
    return failedWithCode(code::kInvalidContentOrigin);
  }
  if (url->scheme() == QDAssistantProtocolRadioStationURLScheme) {
    QDAssistantLog()->logDefault("Set Queue (radio): invoke with identifier %{public}@%{public}@", text, dryRunMark(dryRun));
    return _performRadioStationSetQueueAsDryRun(dryRun);
  }
  switch (QDAssistantProtocolContentOriginFromEntityIdentifier(*url)) {
    case QDAssistantContentOriginDevice:
    case QDAssistantContentOriginUniversal:
      QDAssistantLog()->logDefault("Set Queue (local): invoke with identifier %{public}@%{public}@", text, dryRunMark(dryRun));
      return _performMediaItemsSetQueueAsDryRun(dryRun);
    case QDAssistantContentOriginStore:
      QDAssistantLog()->logDefault("Set Queue (store): invoke with identifier %{public}@%{public}@", text, dryRunMark(dryRun));
      return _performStoreItemsSetQueueAsDryRun(dryRun);
    default:
      QDAssistantLog()->logError("Set Queue (invalid): invoke with identifier %{public}@%{public}@", text, dryRunMark(dryRun));
      return failedWithCode(code::kInvalidContentOrigin);
  }
}

HostObject QDAssistantSetQueue::_performRadioStationSetQueueAsDryRun(bool dryRun) {
  const int64_t availability = QDAssistantRadioGetAvailability(facilities_);
  if (availability == 0) {
    QDAssistantLog()->logError("Set Queue (radio): radio unavailable");
    return failedWithCode(extra::kRadioUnsupported);
  }
  if (availability == kAvailabilityNotPossible) {
    QDAssistantLog()->logError("Set Queue (radio): companion unavailable");
    return failed();
  }
  const auto url = QDAssistantIdentifierOf(*mediaItems);
  const std::string station = url->lastPathComponent();
  // A URL without an identifier can give "/" as its last path part, so that counts as empty too.
  if (station.empty() || station == "/") {
    QDAssistantLog()->logError("Set Queue (radio): no radio identifier %{public}@", url->absoluteString());
    return failed();
  }
  auto queue = QDAssistantRadioPlaybackQueue::radioQueueWithContextID_stationStringID(refId(), station);
  setAssistantFields(*queue);
  QDAssistantLog()->logDefault("Set Queue (radio): station %{public}@", station);
  // Unless the availability is 4, the watch itself is ruled out and a destination must come from
  // the requested routes or the companion.
  const bool localAllowed = availability == kAvailabilityWatch;
  auto destination =
      QDAssistantCreateResolvedDestination(facilities_, queue.get(), hashedRouteUIDs(), localAllowed, nullptr);
  if (!destination) {
    QDAssistantLog()->logError("Set Queue (radio): destination not available, local allowed %{BOOL}u", localAllowed ? 1u : 0u);
    return failedWithCode(code::kAudioPlaybackDeviceNotFound);
  }
  // A dry run stops here, after the destination has been resolved, so its reply still shows
  // whether playback would have had somewhere to go. Nothing is sent.
  if (dryRun) return QDAssistantCreateSuccessfulDryRunResponse(destination);
  return sendAndWait(*queue, destination, false);
}

HostObject QDAssistantSetQueue::_performMediaItemsSetQueueAsDryRun(bool dryRun) {
  auto query = QDMediaItemQueryOnlyPlayableItems(facilities_, *mediaItems, true);
  const auto items = query ? query->items() : std::vector<ml::MediaItemRef>{};
  // From here on there is at least one playable item, which the choices below count on.
  if (items.empty()) return failedWithCode(code::kItemDoesNotExistInLibrary);
  const auto url = QDAssistantIdentifierOf(*mediaItems);
  // A single song is played as part of its album, starting at that song, when one album can be
  // identified. No reply from the album method means that it could not be, and the song is then
  // queued by itself.
  if (url->scheme() == QDAssistantProtocolItemURLScheme && items.size() == 1) {
    const auto collections = query->collections();
    if (!collections.empty()) {
      if (auto reply = _playAlbumFromMediaItems_contextID_dryRun(collections.front(), refId(), dryRun)) return *reply;
    }
  }
  ml::MediaQueryRef chosen = query;
  if (url->scheme() == QDAssistantProtocolPlaylistURLScheme) {
    chosen = QDMediaItemQueryOnlyPlayableItems(facilities_, *mediaItems, true);
  } else if (auto albums = albumQueryByGroupingForScheme(facilities_, *mediaItems);
             albums && albums->collections().size() == 1) {
    // Items that make up exactly one album are played in album order. Clearing the member takes
    // effect in _playMediaItems_contextID_dryRun, which reads it for the shuffle type; when
    // started through performWithCompletion, this changes the run's copy and not the host's
    // command.
    chosen = albums;
    shuffle = false;
  }
  return _playMediaItems_contextID_dryRun(chosen, refId(), dryRun);
}

std::optional<HostObject> QDAssistantSetQueue::_playAlbumFromMediaItems_contextID_dryRun(
    const ml::MediaItemCollectionRef& collection, const std::string& contextID, bool dryRun) {
  QDAssistantLog()->logDefault("Set Queue (local): find album with pid %{public}@", collection);
  const int64_t availability = QDAssistantStreamingGetAvailability(facilities_);
  bool localAllowed = availability == kAvailabilityWatch;
  const auto first = collection->representativeItem();
  // Nullopt means "not handled" and leaves the choice to the caller, while a reply, even a failed
  // one, is final.
  if (!first) return std::nullopt;
  const std::string cloudAlbum = first->stringValue(ml::property::kCloudAlbumID);
  const int64_t storeAlbum = first->int64Value(ml::property::kStorePlaylistID);
  const std::string albumTitle = first->stringValue(ml::property::kAlbumTitle);
  ml::MediaPredicate predicate;
  // The most specific key wins: cloud album ID, then store album ID, then title. An item with both
  // a cloud ID and a title is matched by the cloud ID alone, so differences in the title do not
  // matter.
  if (!cloudAlbum.empty()) {
    QDAssistantLog()->logDefault("Set Queue (local): found cloud album %{public}@", cloudAlbum);
    predicate = ml::MediaPredicate::equalTo(ml::property::kCloudAlbumID, cloudAlbum);
  } else if (storeAlbum != 0) {
    QDAssistantLog()->logDefault("Set Queue (local): found store album %{public}@", std::to_string(storeAlbum));
    predicate = ml::MediaPredicate::equalTo(ml::property::kStorePlaylistID, storeAlbum);
  } else if (!albumTitle.empty()) {
    QDAssistantLog()->logDefault("Set Queue (local): found album title %{public}@", albumTitle);
    predicate = ml::MediaPredicate::equalTo(ml::property::kAlbumTitle, albumTitle);
  } else {
    QDAssistantLog()->logDefault("Set Queue (local): enqueueing reference item");
    return std::nullopt;
  }
  auto query = unfilteredQuery({predicate}, ml::Grouping::kAlbum);
  // Without streaming, the album shrinks to its stored songs. Since these can play on the watch
  // itself, it is allowed as a destination. The filter must be in place before the collections are
  // counted below.
  if (availability == kAvailabilityNotPossible) {
    localAllowed = true;
    query->addFilterPredicate(storedOnWatch());
  }
  // Exactly one album must match. If the title is the only key and two albums are both called
  // "Greatest Hits", the count is 2 and the caller goes on with the song alone instead of mixing
  // them.
  if (query->collections().size() != 1) {
    QDAssistantLog()->logDefault("Set Queue (local): enqueueing reference item");
    return std::nullopt;
  }
  auto queue = QDAssistantQueryPlaybackQueue::queryQueueWithContextID_query(contextID, query);
  // The queue holds the whole album but begins at the song that was asked for.
  queue->setFirstItem(first);
  queue->setShuffleType(shuffle ? 1 : 0);
  queue->setShouldOverrideManuallyCuratedQueue(overrideManuallyCuratedUpNext);
  return _sendLocalQueue(*queue, localAllowed, (first->mediaType() & ml::MediaType::kAudiobook) != 0, dryRun);
}

HostObject QDAssistantSetQueue::_playMediaItems_contextID_dryRun(const ml::MediaQueryRef& source,
                                                                const std::string& contextID, bool dryRun) {
  const int64_t availability = QDAssistantStreamingGetAvailability(facilities_);
  bool localAllowed = availability == kAvailabilityWatch;
  // Works on a copy, so the filter and flags set below do not change the caller's query. A null
  // source becomes a query without items.
  auto query = source ? source->copy() : ml::MediaQuery::queryWithItems({});
  // Read before the stored-only filter is added, so the log line and the audiobook test describe
  // what was requested and not what is left after filtering.
  const auto collections = query->collections();
  const auto firstCollection = collections.empty() ? nullptr : collections.front();
  const auto representative = firstCollection ? firstCollection->representativeItem() : nullptr;
  const uint64_t mediaType = representative ? representative->mediaType() : 0;
  QDAssistantLog()->logDefault("Set Queue (local): item collection [%ld items] %@",
                               static_cast<long>(firstCollection ? firstCollection->count() : 0), firstCollection);
  // Keeps just the items stored on the watch and allows it as the destination, because those need
  // no streaming.
  if (availability == kAvailabilityNotPossible) {
    localAllowed = true;
    query->addFilterPredicate(storedOnWatch());
  }
  query->setIgnoresSystemFilterPredicates(true);
  query->setIncludesNonLibraryEntities(true);
  auto queue = QDAssistantQueryPlaybackQueue::queryQueueWithContextID_query(contextID, query);
  queue->setShuffleType(shuffle ? 1 : 0);
  setAssistantFields(*queue);
  // The media type is a set of bits, so the audiobook bit is tested by itself and other bits do
  // not matter.
  return _sendLocalQueue(*queue, localAllowed, (mediaType & ml::MediaType::kAudiobook) != 0, dryRun);
}

HostObject QDAssistantSetQueue::_sendLocalQueue(QDAssistantQueryPlaybackQueue& queue, bool localAllowed, bool audiobook,
                                                bool dryRun) {
  auto resolved = QDAssistantCreateResolvedDestination(facilities_, &queue, hashedRouteUIDs(), localAllowed, nullptr);
  // Copied because the app ID may be changed below. A destination that was not resolved stays null
  // and is reported as a missing device.
  auto destination = resolved ? resolved->mutableCopy() : nullptr;
  if (!destination) {
    QDAssistantLog()->logError("Set Queue (local): destination not available, local allowed %{BOOL}u", localAllowed ? 1u : 0u);
    return failedWithCode(code::kAudioPlaybackDeviceNotFound);
  }
  // Audiobooks are directed to another app than music. This is set before the dry run reply so
  // that the reply names the same destination.
  if (audiobook) destination->setAppBundleID(QDAssistantPageloApplicationIdentifier);
  if (dryRun) return QDAssistantCreateSuccessfulDryRunResponse(destination);
  return sendAndWait(queue, destination, true);
}

// --- the store path and its fallback ---

HostObject QDAssistantSetQueue::_performStoreItemsSetQueueAsDryRun(bool dryRun) {
  const int64_t availability = QDAssistantStreamingGetAvailability(facilities_);
  const auto items = QDAssistantItemsOf(*mediaItems);
  if (items.empty()) {
    QDAssistantLog()->logError("Set Queue (store): no media items requested");
    return failedWithCode(extra::kItemNotInStore);
  }
  // Items of other origins and those with ID 0 are dropped without failing the command, so a mixed
  // list plays its store items.
  Value::Array storeIDs = storeIDsOf(items, "Set Queue (store): content origin", false);
  const auto identifier = QDAssistantIdentifierOf(*mediaItems);
  std::shared_ptr<ml::IdentifierSet> identifierSet;
  if (storeIDs.empty() && identifier) {
    QDAssistantLog()->logDefault("Set Queue (store): using collection identifier");
    storeIDs.push_back(Value(identifier->lastPathComponent()));
  } else {
    identifierSet = QDAssistantCollectionIdentifierSetForIdentifier(identifier);
  }
  if (storeIDs.empty()) {
    QDAssistantLog()->logError("Set Queue (store): no playable items in %{public}@", *mediaItems);
    return failedWithCode(extra::kItemNotInStore);
  }
  QDAssistantLog()->logError("Set Queue (store): queue from store identifers: %{public}@", Value(storeIDs));
  auto queue = QDAssistantStoreTracklistPlaybackQueue::storeTracklistQueueWithContextID_storeItemIDs_collectionIdentifierSet(
      refId(), storeIDs, identifierSet);
  queue->setShuffleType(shuffle ? 1 : 0);
  setAssistantFields(*queue);
  // The queue built above is not used in this case. The same identifiers are looked up in the
  // library instead, and that method does its own destination and dry run handling.
  if (availability == kAvailabilityNotPossible) {
    QDAssistantLog()->logError("Set Queue (store): handling on companion");
    return _performMediaItemsSetQueueFromStoreIdentifiersAsDryRun(dryRun);
  }
  const bool localAllowed = availability == kAvailabilityWatch;
  auto destination =
      QDAssistantCreateResolvedDestination(facilities_, queue.get(), hashedRouteUIDs(), localAllowed, nullptr);
  if (!destination) {
    QDAssistantLog()->logError(localAllowed ? "Set Queue (store): destination not available, local allowed YES"
                                            : "Set Queue (store): destination not available, local allowed NO");
    return failedWithCode(code::kAudioPlaybackDeviceNotFound);
  }
  if (dryRun) return QDAssistantCreateSuccessfulDryRunResponse(destination);
  return sendAndWait(*queue, destination, false);
}

HostObject QDAssistantSetQueue::_performMediaItemsSetQueueFromStoreIdentifiersAsDryRun(bool dryRun) {
  const auto identifier = QDAssistantIdentifierOf(*mediaItems);
  const std::string scheme = identifier ? identifier->scheme() : std::string();
  const std::string component = identifier ? identifier->lastPathComponent() : std::string();
  // Stays null if no branch below finds a library query for the identifier, which leads to the
  // synced items further down.
  ml::MediaQueryRef query;
  if (scheme == QDAssistantProtocolPlaylistURLScheme) {
    if (component.empty() || component == "/") return failedWithCode(extra::kItemNotInStore);
    query = ml::MediaQuery::create({ml::MediaPredicate::equalTo(ml::property::kCloudGlobalID, component)},
                                   ml::Grouping::kPlaylist);
    const auto collections = query->collections();
    QDAssistantLog()->logDefault("Set Queue (store): playlist %{public}@",
                                 collections.empty() ? nullptr : collections.front());
  } else if (scheme == QDAssistantProtocolItemURLScheme) {
    Value::Array storeIDs = storeIDsOf(QDAssistantItemsOf(*mediaItems), "Set Queue (store): content origin %{public}@", true);
    // If the listed items give no store ID, the number in the identifier itself is tried, with 0
    // again meaning none.
    if (storeIDs.empty() && identifier) {
      if (const int64_t id = QDAssistantIdentifierNumber(*identifier); id != 0) storeIDs.push_back(Value(id));
    }
    if (storeIDs.empty()) return failedWithCode(extra::kItemNotInStore);
    std::vector<ml::MediaItemRef> localItems;
    for (const auto& id : storeIDs) {
      // A store ID may be recorded under either of two properties, so both are matched. Just items
      // stored on the watch count, as this path is for when streaming is not possible.
      auto lookup = unfilteredQuery({ml::MediaPredicate::either({ml::MediaPredicate::equalTo(ml::property::kStoreID, id),
                                                                 ml::MediaPredicate::equalTo(ml::property::kSubscriptionStoreItemID, id)}),
                                     storedOnWatch()},
                                    std::nullopt);
      const auto found = lookup->items();
      // One missing item fails the whole command; a partial list is not played. With IDs 11 and 12
      // and only 11 stored, nothing starts.
      if (found.empty()) {
        QDAssistantLog()->logError("Set Queue (store): no local item %{public}@", id);
        return failedWithCode(code::kItemDoesNotExistInLibrary);
      }
      localItems.insert(localItems.end(), found.begin(), found.end());
    }
    // Counts the items found, not the IDs asked for, as one ID can match more than one stored
    // item. A single item is first tried as part of its album, like a single song on the local
    // path.
    if (localItems.size() == 1) {
      QDAssistantLog()->logDefault("Set Queue (store): album from %{public}@", localItems.front());
      auto collection = std::make_shared<const ml::MediaItemCollection>(localItems);
      if (auto reply = _playAlbumFromMediaItems_contextID_dryRun(collection, refId(), dryRun)) return *reply;
    } else {
      query = ml::MediaQuery::queryWithItems(localItems);
      QDAssistantLog()->logDefault("Set Queue (store): queue from %{public}@", query);
    }
  } else if (scheme == QDAssistantProtocolAlbumURLScheme) {
    const int64_t albumID = identifier ? QDAssistantIdentifierNumber(*identifier) : 0;
    if (albumID == 0) {
      QDAssistantLog()->logError("Set Queue (store): no identifier received");
      return failedWithCode(extra::kItemNotInStore);
    }
    // The identifier holds the album's store ID, but the album query needs the library's
    // persistent ID. Any song that carries the store ID supplies it, so the first one found is
    // enough.
    const auto pilots = unfilteredQuery({ml::MediaPredicate::equalTo(ml::property::kStorePlaylistID, albumID)}, std::nullopt)->items();
    const uint64_t albumPID = pilots.empty() ? 0 : pilots.front()->uint64Value(ml::property::kAlbumPersistentID);
    // Zero covers both no matching song and a song without an album ID. Going on with 0 would
    // query for albums that have no ID.
    if (albumPID == 0) {
      QDAssistantLog()->logError("Set Queue (store): no local item %{public}@.", std::to_string(albumID));
      return failedWithCode(code::kItemDoesNotExistInLibrary);
    }
    QDAssistantLog()->logDefault("Set Queue (store): pilot item %{public}@", pilots.front());
    query = unfilteredQuery({ml::MediaPredicate::equalTo(ml::property::kAlbumPersistentID, albumPID)}, ml::Grouping::kAlbum);
  }

  // Last resort when the library gave nothing: the items that media sync has recorded for this
  // container, looked up by the last path part of the identifier.
  if (!query || query->items().empty()) {
    std::vector<uint64_t> pids;
    // Without a sync service the list stays empty and the command fails just below.
    if (const auto sync = facilities_.mediaSync) {
      pids = sync->itemsSyncedForContainer(QDAssistantMediaSyncForYouTarget, component);
    }
    if (pids.empty()) {
      QDAssistantLog()->logDefault("Set Queue (store): no cached for-you items");
      return failed();
    }
    std::vector<ml::MediaItemRef> cached;
    Value::Array pidValues;
    auto library = facilities_.mediaLibrary;
    // Keeps the order in which sync listed the items, which becomes the order of the query.
    for (uint64_t pid : pids) {
      cached.push_back(library->itemWithPersistentID(pid));
      pidValues.push_back(Value(pid));
    }
    query = ml::MediaQuery::queryWithItems(std::move(cached));
    QDAssistantLog()->logDefault("Set Queue (store): for-you cache with pids: %{public}@", Value(pidValues));
  }
  // Joins the local path, which reads the availability again and adds the stored-only filter
  // itself, so the queries built above need not all carry it.
  return _playMediaItems_contextID_dryRun(query, refId(), dryRun);
}

bool QDAssistantQueueCommand::setValue_forField(std::string_view field, const platform::Value& value) {
  // Fields shared by the queue commands. A new one has to be listed here to be filled from the
  // host's values.
  return QDAssistantSetFieldOr<platform::assistanthost::Command>(
      *this, field, value, QDAssistantFieldNamed("dryRun", dryRun), QDAssistantFieldNamed("shuffle", shuffle),
      QDAssistantFieldNamed("startPlaying", startPlaying),
      QDAssistantFieldNamed("overrideManuallyCuratedUpNext", overrideManuallyCuratedUpNext),
      QDAssistantFieldNamed("recommendationID", recommendationID), QDAssistantFieldNamed("assetInfo", assetInfo),
      QDAssistantFieldNamed("metricsContext", metricsContext));
}

bool QDAssistantSetQueue::setValue_forField(std::string_view field, const platform::Value& value) {
  // Adds the one field of this command and names the queue command as the base to turn to for the
  // shared ones.
  return QDAssistantSetFieldOr<QDAssistantQueueCommand>(*this, field, value,
                                                        QDAssistantFieldNamed("mediaItems", mediaItems));
}
