/*
 * Runs two assistant commands: one loads a standard selection of songs, audiobooks or radio, the
 * other loads quick play. The first checks its media type, waits for earlier commands to finish,
 * fetches the now-playing information and then works step by step on a background queue, turning
 * asynchronous answers into blocking waits through handoff objects. Each route picks content,
 * resolves a destination, stops there on a dry run, and otherwise sends and translates the outcome
 * into a reply. Quick play does not block; its reply is made in the send callback. Both stop
 * background discovery before they call the completion.
 */
#include "plugins/assistant-media/QDAssistantPredefinedQueue.h"

#include "platform/medialibrary/medialibrary.h"
#include "platform/store/json.h"
#include "platform/store/store.h"
#include "plugins/assistant-media/QDAssistantHostCodes.h"
#include "plugins/assistant-media/availability.h"
#include "plugins/assistant-media/errors.h"
#include "plugins/assistant-media/fields.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/nowplaying.h"
#include "plugins/assistant-media/resolution.h"
#include "plugins/assistant-media/routes.h"
#include "plugins/assistant-media/sending.h"

namespace ml = platform::medialibrary;
namespace mr = platform::mediaremote;
namespace rs = platform::radioservice;
namespace code = platform::assistanthost::ErrorCode;
namespace extra = QDAssistantHostErrorCode;
using platform::Value;
using platform::assistanthost::HostObject;
using platform::assistanthost::commandFailed;
using platform::assistanthost::commandSucceeded;

namespace {

// In seconds; the log text in bookAppInstalled states the same figure and has to change with it.
constexpr double kInstallStateTimeout = 2.0;

// Joins both parts of a send answer, so that they can pass through one handoff. A send error of 0
// means that the statuses are worth reading.
struct SendOutcome {
  mr::SendError sendError = 0;
  mr::ReturnStatuses statuses;
};

// Makes the asynchronous send look like a plain call. It blocks the calling thread until the
// callback offers its answer, so it must not run on a thread which that callback needs.
SendOutcome sendQueueAndWait(const QDAssistantFacilities& facilities,
                             const std::shared_ptr<QDAssistantPlaybackQueue>& queue,
                             const QDAssistantRemoteControlDestinationRef& destination) {
  auto handoff = QDAssistantHandoff<SendOutcome>::create();
  QDAssistantSendPlaybackQueueToDestination(
      facilities, *queue, destination, [handoff](mr::SendError error, int64_t, const mr::ReturnStatuses& statuses) {
        handoff->offer(SendOutcome{error, statuses});
      });
  // If the wait ends without an answer, error 1 with no statuses stands in. As it is not 0,
  // callers treat it as a failed send.
  return handoff->wait(-1).value_or(SendOutcome{1, {}});
}

// Meant for sends whose send error was 0: the player may still have refused the command, and that
// shows only in the statuses. Code 0 means success; any other code is passed on in the failure
// reply.
HostObject statusesReply(const mr::ReturnStatuses& statuses) {
  const int64_t c = QDAssistantErrorCodeFromReturnStatuses(statuses);
  return c == 0 ? commandSucceeded() : commandFailed(std::nullopt, c);
}

// Blocks for up to two seconds. No answer in that time counts as not installed, so a slow check
// ends the audiobook command with a failure and does not hold it up further.
bool bookAppInstalled(const QDAssistantFacilities& facilities) {
  const auto services = facilities.storeServices;
  auto handoff = QDAssistantHandoff<bool>::create();
  // The answer is delivered on a global queue because this thread is about to block. The callback
  // holds its own copy of the handoff, so an answer that comes after the timeout still has
  // somewhere to go.
  services->isApplicationInstalled(QDAssistantPageloApplicationIdentifier,
                                   platform::DispatchQueue::global(0), [handoff](bool installed) { handoff->offer(installed); });
  const auto answer = handoff->wait(kInstallStateTimeout);
  if (!answer) {
    QDAssistantLog()->logError("Load Predefined Queue (query): install state of %{public}@ took longer than 2 s",
                               QDAssistantPageloApplicationIdentifier);
    return false;
  }
  return *answer;
}

}  // namespace

// Used for the log. An unknown type appears as its plain number, which keeps the bad value visible
// when validation then rejects it.
std::string QDAssistantMediaItemTypeText(int64_t type) {
  switch (type) {
    case QDAssistantMediaItemType::kAudiobooks: return "Audiobook";
    case QDAssistantMediaItemType::kRadio: return "Radio";
    case QDAssistantMediaItemType::kSongs: return "Song";
    default: return std::to_string(type);
  }
}

// The static local is created on the first call, once even with several threads, and is then
// shared by all commands of this class.
platform::OperationQueueRef QDAssistantLoadPredefinedQueue::sharedOperationQueue() {
  static const auto queue = platform::OperationQueue::create("com.orvix.Sonvara.AssistantBundle.QDAssistantLoadPredefinedQueue", 2);
  return queue;
}

void QDAssistantLoadPredefinedQueue::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  performWithCompletion_serviceHelper(std::move(completion), nullptr);
}

// Everything up to the notify call runs on the caller's thread; the real work comes later. The
// completion gets one reply, either at once when validation fails or after the now-playing answer
// has arrived.
void QDAssistantLoadPredefinedQueue::performWithCompletion_serviceHelper(
    platform::assistanthost::ReplyCompletion completion, std::shared_ptr<platform::assistanthost::ServiceHelper> helper) {
  // Has to be stored before the command is copied below, or the copy that does the work would lack
  // the helper.
  _serviceHelper = std::move(helper);
  sharedOperationQueue();
  QDAssistantLog()->logDefault("Load Predefined Queue (invoke): media item type %{public}@%{public}@",
                               QDAssistantMediaItemTypeText(mediaItemType), dryRun ? " /!\\ DRY RUN /!\\" : "");
  _prepare();
  // Both outcomes go through this one closure, so stopping discovery and logging the reply cannot
  // be missed. It holds the completion by value because it outlives this call.
  const auto finish = [completion](const Value& reply) {
    QDAssistantStopBackgroundDiscovery();
    QDAssistantLog()->logDefault("Load Predefined Queue (completion): notifying assistant %{public}@", reply);
    if (completion) completion(reply);
  };
  if (auto failure = _validate()) return finish(QDAssistantReplyValue(*failure));
  // The work outlives this call, so it runs on a copy held by the closures. The caller may release
  // or change the original meanwhile without affecting it.
  auto self = std::make_shared<QDAssistantLoadPredefinedQueue>(*this);
  auto queue = platform::DispatchQueue::create("com.orvix.sonVara.assistant.loadPredefinedQueue");
  // The block runs once the command group has no work left, so a command still being sent is
  // finished before the now-playing information is read.
  QDAssistantGetCommandGroup()->notify(queue, [remote = facilities_.mediaRemote, self, finish] {
    // The answer comes in on a global queue, and the whole perform step runs there, including its
    // blocking waits. The serial queue created above is used only to start this request.
    remote->getNowPlayingInfo(nullptr, false, platform::DispatchQueue::global(0),
                              [self, finish](const Value::Dictionary& info) {
                                finish(QDAssistantReplyValue(self->_performWithNowPlayingItem(info)));
                              });
  });
}

// Must run before any library query is read. The filtering switch is static on MediaQuery, so it
// applies to queries beyond this command.
void QDAssistantLoadPredefinedQueue::_prepare() {
  ml::MediaQuery::setFilteringDisabled(true);
  facilities_.mediaLibrary->setCloudFilteringType(0);
}

// An empty result means that the command may go ahead. Adding a media type means extending this
// list as well as the routes below.
std::optional<HostObject> QDAssistantLoadPredefinedQueue::_validate() {
  if (mediaItemType == QDAssistantMediaItemType::kAudiobooks || mediaItemType == QDAssistantMediaItemType::kRadio ||
      mediaItemType == QDAssistantMediaItemType::kSongs) {
    return std::nullopt;
  }
  return commandFailed(std::string("Unsupported media item type"));
}

// Only radio looks at the now-playing information, since only radio can resume what is already
// loaded.
HostObject QDAssistantLoadPredefinedQueue::_performWithNowPlayingItem(const Value::Dictionary& nowPlayingInfo) {
  if (mediaItemType == QDAssistantMediaItemType::kRadio) return performRadio(nowPlayingInfo);
  return performSongsOrAudiobooks();
}

// Order matters here: the availability filter must be on the query before its items are read, and
// the destination must be known before the bundle ID is set or a dry run answers. Each failure has
// its own reply, so the cause can be told apart.
HostObject QDAssistantLoadPredefinedQueue::performSongsOrAudiobooks() {
  const long type = static_cast<long>(mediaItemType);
  ml::MediaQueryRef query;
  if (mediaItemType == QDAssistantMediaItemType::kAudiobooks) {
    if (!bookAppInstalled(facilities_)) return commandFailed();
    query = ml::MediaQuery::audiobooksQuery();
  } else if (mediaItemType == QDAssistantMediaItemType::kSongs) {
    query = ml::MediaQuery::songsQuery();
  }
  if (!query) {
    QDAssistantLog()->logError("Load Predefined Queue (query): unrecognized media (type %ld).", type);
    return commandFailed();
  }
  // Says whether this device itself may be chosen as the destination. It stays false only in case
  // 3, where the companion is to do the playing.
  bool localAllowed = false;
  switch (QDAssistantStreamingGetAvailability(facilities_)) {
    case 2:
      QDAssistantLog()->logDefault("Load Predefined Queue (query): companion not available");
      // With neither streaming nor a companion only stored items can play. A library of 200 songs
      // with none stored locally therefore counts as empty in the check below.
      query->addFilterPredicate(ml::MediaPredicate::equalTo(ml::property::kIsLocal, true));
      localAllowed = true;
      break;
    case 3:
      QDAssistantLog()->logDefault("Load Predefined Queue (query): companion will be used");
      break;
    default:
      QDAssistantLog()->logDefault("Load Predefined Queue (query): streaming available");
      localAllowed = true;
      break;
  }
  // An empty result has two meanings. If the cloud library is enabled but not yet present, the
  // reply says that it is still loading; otherwise the library really has nothing to offer.
  if (query->items().empty()) {
    if (QDAssistantSagaEnabledButNotPresent(facilities_)) {
      QDAssistantLog()->logError("Load Predefined Queue (query): still loading library (type %ld).", type);
      return commandFailed(std::nullopt, extra::kCloudLibraryStillLoading);
    }
    QDAssistantLog()->logError("Load Predefined Queue (query): empty library for (type %ld).", type);
    return commandFailed(std::nullopt, extra::kEmptyLibrary);
  }
  QDAssistantLog()->logDefault("Load Predefined Queue (query): beginning playback (type %ld).", type);
  auto queue = QDAssistantQueryPlaybackQueue::queryQueueWithContextID_query(refId(), query);
  // The flag becomes shuffle type 1 or 0, which the queue writes into its record as mode 3 or 1.
  queue->setShuffleType(shuffle ? 1 : 0);
  // A command that does not say whether to start counts as no. For this kind of queue the record
  // asks for an immediate start regardless.
  queue->setShouldImmediatelyStartPlayback(startPlaying.value_or(false));
  queue->setShouldOverrideManuallyCuratedQueue(true);
  auto resolved =
      QDAssistantCreateResolvedDestination(facilities_, queue.get(), hashedRouteUIDs(), localAllowed, nullptr);
  // The resolved destination is copied so that the bundle ID can be changed on the copy. No
  // resolved destination leaves the copy null too, so one check covers both.
  auto destination = resolved ? resolved->mutableCopy() : nullptr;
  if (!destination) {
    QDAssistantLog()->logError("Load Predefined Queue (query): no available destination");
    return commandFailed(std::nullopt, code::kAudioPlaybackDeviceNotFound);
  }
  // Audiobooks are played by the book app, whose presence was checked above; other types keep the
  // app that the destination came with.
  if (mediaItemType == QDAssistantMediaItemType::kAudiobooks) {
    destination->setAppBundleID(QDAssistantPageloApplicationIdentifier);
  }
  // Placed after the destination check, so a dry run still reports an empty library or a missing
  // device but sends nothing.
  if (dryRun) return QDAssistantCreateSuccessfulDryRunResponse(destination);
  const auto outcome = sendQueueAndWait(facilities_, queue, destination);
  return outcome.sendError == 0 ? statusesReply(outcome.statuses) : commandFailed();
}

// There are two ways through. If a station is already loaded, a play command is enough; otherwise
// the first recent or library station is sent as a new queue. Availability 0 and 2 end the command
// before either.
HostObject QDAssistantLoadPredefinedQueue::performRadio(const Value::Dictionary& nowPlayingInfo) {
  const int64_t availability = QDAssistantRadioGetAvailability(facilities_);
  if (availability == 0) {
    QDAssistantLog()->logError("Load Predefined Queue (radio): radio not available");
    return commandFailed(std::nullopt, extra::kRadioUnsupported);
  }
  if (availability == 2) {
    QDAssistantLog()->logError("Load Predefined Queue (radio): companion not available");
    return commandFailed();
  }
  // A missing key and a null value are treated alike: no station is loaded. Any other value leads
  // to resuming, whichever station it names.
  const auto hash = nowPlayingInfo.find(Value(mr::InfoKey::kRadioStationIdentifier));
  if (hash != nowPlayingInfo.end() && !hash->second.isNull()) {
    QDAssistantLog()->logDefault("Resuming playback...");
    // Resuming needs no queue, so the destination is made directly from the requested routes and
    // not matched against content.
    auto destination = QDAssistantCreateRemoteControlDestination(facilities_, hashedRouteUIDs());
    if (!destination) return commandFailed(std::nullopt, code::kAudioPlaybackDeviceNotFound);
    if (dryRun) return QDAssistantCreateSuccessfulDryRunResponse(destination);
    // The player is not waited for: the play command goes out on its own.
    QDAssistantRemoteControlDestinationRef target = destination;
    // The facilities and the target are captured by value, as this method has returned by the time
    // the block runs. The success reply below therefore means that the command was handed over,
    // not that playback resumed.
    platform::DispatchQueue::global(0)->async([facilities = facilities_, target] {
      QDAssistantSendCommandToDestination(facilities, QDAssistantCommand::kPlay, std::nullopt, target, nullptr);
    });
    return commandSucceeded();
  }
  const auto stations = _radioStations();
  const long type = static_cast<long>(mediaItemType);
  if (stations.empty()) {
    if (QDAssistantSagaEnabledButNotPresent(facilities_)) {
      QDAssistantLog()->logError("Load Predefined Queue (radio): still loading library (type %ld).", type);
      return commandFailed(std::nullopt, extra::kCloudLibraryStillLoading);
    }
    QDAssistantLog()->logError("Load Predefined Queue (radio): empty library for (type %ld).", type);
    return commandFailed(std::nullopt, extra::kEmptyLibrary);
  }
  // Only the first station is used, so the order given by _radioStations decides what plays. The
  // empty check above makes front valid.
  auto queue = QDAssistantRadioPlaybackQueue::radioQueueWithContextID_stationStringID(refId(), stations.front().stationStringID);
  queue->setShouldImmediatelyStartPlayback(startPlaying.value_or(false));
  queue->setShouldOverrideManuallyCuratedQueue(true);
  // This device may be the destination only when availability is 4; with any other value that gets
  // this far, local playback is not allowed.
  auto destination =
      QDAssistantCreateResolvedDestination(facilities_, queue.get(), hashedRouteUIDs(), availability == 4, nullptr);
  if (!destination) {
    QDAssistantLog()->logError("Load Predefined Queue (radio): no available destination");
    // When a watch is connected to its companion, the missing destination is reported as a general
    // failure and not as a device that was not found.
    if (QDAssistantWatchIsConnectedToCompanion(facilities_)) return commandFailed();
    return commandFailed(std::nullopt, code::kAudioPlaybackDeviceNotFound);
  }
  if (dryRun) return QDAssistantCreateSuccessfulDryRunResponse(destination);
  const auto outcome = sendQueueAndWait(facilities_, queue, destination);
  if (outcome.sendError != 0) {
    // Unlike the song route, the reason is put into the reply: an error of 5 gives "Castrel
    // command send error 5".
    return commandFailed(platform::format("Castrel command send error %ld", static_cast<long>(outcome.sendError)));
  }
  return statusesReply(outcome.statuses);
}

// Tests only that the bag has a radio entry, not what it contains. With no bag at hand the answer
// is no, and the null check keeps the lookup from running.
bool QDAssistantLoadPredefinedQueue::_radioIsAvailable() {
  const auto services = facilities_.storeServices;
  const auto bag = services->urlBagForType(0);
  return bag && bag->valueForKey("radio") != nullptr;
}

namespace {

// The first value of an array, or of a dictionary in key order; nullptr when empty or
// neither.
const Value* firstValue(const Value* container) {
  if (!container) return nullptr;
  if (const auto* array = container->asArray()) return array->empty() ? nullptr : &array->front();
  if (const auto* dictionary = container->asDictionary()) return dictionary->empty() ? nullptr : &dictionary->begin()->second;
  return nullptr;
}

}  // namespace

// Works in three blocking stages: load the bag, read the station address from it, then fetch that
// address and dig out the ID. Each stage that comes up empty or late gives none. For a body of
// {"content":[{"results":{"x":{"id":"s1"}}}]} the result is s1; an id given as a number is not
// accepted.
std::optional<std::string> QDAssistantLoadPredefinedQueue::_prominentRadioStationStringID() {
  namespace ss = platform::store;
  const auto services = facilities_.storeServices;
  auto bagHandoff = QDAssistantHandoff<ss::URLBagRef>::create();
  services->loadBag(0, platform::DispatchQueue::global(0), [bagHandoff](ss::URLBagRef bag, platform::ErrorRef) {
    QDAssistantLog()->logDefault("Loaded URL bag...");
    bagHandoff->offer(std::move(bag));
  });
  const auto bag = bagHandoff->wait(kStoreAnswerTimeout);
  // The first test catches a timeout, the second a load that finished without a bag.
  if (!bag || !*bag) return std::nullopt;
  const Value* radio = (*bag)->valueForKey("radio");
  const Value* url = radio ? radio->get("prominent-station-info-url") : nullptr;
  const std::string* urlText = url ? url->asString() : nullptr;
  if (!urlText) return std::nullopt;

  // The bag goes along with the request, so the request is made with the same configuration that
  // supplied its address.
  ss::SignedRequest request;
  request.url = *urlText;
  request.bag = *bag;
  request.isStoreRequest = true;
  request.machineDataStyle = 2;
  request.usesDefaultSigningSession = true;
  request.signingPolicyType = 1;
  using ResponseAnswer = std::optional<Value>;
  auto responseHandoff = QDAssistantHandoff<ResponseAnswer>::create();
  // Two handoffs are in play: the inner one holds the operation open until the response comes, the
  // outer one carries the result to this method. Both use the same limit, but the outer clock
  // starts when the operation is queued, so time spent behind other operations counts against it.
  sharedOperationQueue()->addOperationWithBlock([services, request, responseHandoff] {
    auto answered = QDAssistantHandoff<ResponseAnswer>::create();
    services->performSignedRequest(request, platform::DispatchQueue::global(0),
                                   [answered](std::optional<platform::Data> body, platform::ErrorRef) {
      QDAssistantLog()->logDefault("Loaded content information...");
      // The response is the body's JSON object; anything else is no response.
      std::optional<Value> response;
      if (body) response = ss::decodeJSON(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
      if (response && !response->isDictionary()) response = std::nullopt;
      answered->offer(std::move(response));
    });
    auto response = answered->wait(kStoreAnswerTimeout);
    // A timeout inside the operation is passed on as an empty answer, so the outer wait ends then
    // and need not use up its own limit.
    responseHandoff->offer(response ? std::move(*response) : std::nullopt);
  });
  const auto response = responseHandoff->wait(kStoreAnswerTimeout);
  if (!response || !*response) return std::nullopt;
  // Content and results may each be an array or a dictionary; firstValue accepts both and lets
  // null through, so the chain needs only one test at the end.
  const Value* results = firstValue((*response)->get("content"));
  results = results ? results->get("results") : nullptr;
  const Value* station = firstValue(results);
  const Value* id = station ? station->get("id") : nullptr;
  const std::string* text = id ? id->asString() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

// The order is kept group by group: [[A, B], [C]] becomes A, B, C, and performRadio then plays A.
// Without a radio service the list is empty.
std::vector<rs::RadioStation> QDAssistantLoadPredefinedQueue::_radioStations() {
  const auto radio = facilities_.radioService;
  if (!radio) return {};
  using Answer = std::pair<std::vector<std::vector<rs::RadioStation>>, platform::ErrorRef>;
  auto handoff = QDAssistantHandoff<Answer>::create();
  radio->getRecentStationGroups([handoff](std::vector<std::vector<rs::RadioStation>> groups, platform::ErrorRef error) {
    handoff->offer({std::move(groups), error});
  });
  const auto answer = handoff->wait(-1);
  // The library's stations are used only when the request failed or gave no answer. A successful
  // answer with no groups yields an empty list.
  if (!answer || answer->second) return radio->libraryStations();
  std::vector<rs::RadioStation> stations;
  for (const auto& group : answer->first) stations.insert(stations.end(), group.begin(), group.end());
  return stations;
}

// Unlike the other command, this one is not validated, does not wait for the command group and
// ignores now-playing information. The completion runs on the caller's thread if no destination is
// found, otherwise in the send callback.
void QDAssistantLoadQuickPlay::performWithCompletion(platform::assistanthost::ReplyCompletion completion) {
  QDAssistantLog()->logDefault("Loading quickplay...");
  auto queue = std::make_shared<QDAssistantQuickPlayPlaybackQueue>();
  // No content has to be looked up, so this device is allowed as a destination without an
  // availability check.
  auto destination = QDAssistantCreateResolvedDestination(facilities_, queue.get(), hashedRouteUIDs(), true, nullptr);
  if (!destination) {
    QDAssistantLog()->logError("Load quick play  failed: no available destination");
    QDAssistantStopBackgroundDiscovery();
    if (completion) completion(QDAssistantReplyValue(commandFailed(std::nullopt, code::kAudioPlaybackDeviceNotFound)));
    return;
  }
  QDAssistantSendPlaybackQueueToDestination(
      facilities_, *queue, destination,
      [queue, completion](mr::SendError error, int64_t, const mr::ReturnStatuses& statuses) {
        // The reply starts as a failure and is replaced only if the send went through and the
        // statuses contain a success. A clean send without a successful status therefore still
        // fails.
        HostObject reply = commandFailed();
        if (error == 0 && QDAssistantCastrelContainsSuccessfulStatus(statuses)) {
          QDAssistantLog()->logDefault("Successfully loaded QuickPlay queue");
          reply = HostObject(QDAssistantQuickPlayCompletedClass, platform::assistanthost::Group::kMedia);
        } else {
          Value::Array list;
          // The statuses are wrapped in a Value list only so that the log can print them.
          for (uint32_t s : statuses) list.push_back(Value(s));
          QDAssistantLog()->logError("Failed to load QuickPlay queue. (Castrel send error = %ld, statuses = %{public}@)",
                                     static_cast<long>(error), Value(list));
        }
        QDAssistantStopBackgroundDiscovery();
        if (completion) completion(QDAssistantReplyValue(reply));
      });
}

// Of the fields that the methods above read, mediaItemType is the one bound here by name. Others,
// such as shuffle or dryRun, are not listed, and QDAssistantQueueCommand is named as the type to
// turn to for them.
bool QDAssistantLoadPredefinedQueue::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<QDAssistantQueueCommand>(*this, field, value,
                                                        QDAssistantFieldNamed("mediaItemType", mediaItemType));
}
