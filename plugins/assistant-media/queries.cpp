/*
 * Answers questions about playback by sending several media-remote requests at once and joining
 * their callbacks in a dispatch group, whose notify block builds the reply. Partial results sit in
 * small shared structs under a mutex, or in a dictionary touched on one queue, so that they
 * outlive the method that asked. The state queries read either the current player or one player
 * per endpoint and copy its facts to each requested route. The queue queries first find an origin,
 * then fetch the ranges before and after the current item. The remote variant borrows the range
 * fetch from an embedded queue-details command.
 */
#include "plugins/assistant-media/queries.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/dispatch/semaphore.h"
#include "platform/time/clock.h"
#include "plugins/assistant-media/errors.h"
#include "plugins/assistant-media/fields.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/nowplaying.h"

using platform::DispatchGroup;
using platform::DispatchQueue;
using platform::ErrorRef;
using platform::Value;
using platform::assistanthost::HostObject;
using platform::mediaremote::EndpointRef;
using platform::mediaremote::MediaRemote;
using platform::mediaremote::OriginRef;
using platform::mediaremote::PlaybackState;
namespace host = platform::assistanthost;
namespace InfoKey = platform::mediaremote::InfoKey;

namespace {

constexpr long kUserInitiatedQueue = 2;
constexpr long kDefaultQueue = 0;
// Both waits are in seconds and block the calling thread.
constexpr double kOriginWait = 5.0;
constexpr double kItemsWait = 5.0;
// Five failed tries, each followed by a pause of 0.1 seconds, hold the caller for about half a
// second per endpoint.
constexpr int kPathTries = 5;
constexpr double kPathRetryPause = 0.1;

const auto& log() { return QDAssistantLog(); }

// Lets the handlers reply on each path without testing for an empty completion first.
assistanthost::ReplyCompletion orNothing(assistanthost::ReplyCompletion completion) {
  return [completion = std::move(completion)](const Value& reply) {
    if (completion) completion(reply);
  };
}

// The pointer leads into info itself, so it must not be used after that dictionary is changed or
// gone. A missing key gives nullptr.
const Value* entry(const Value::Dictionary& info, const char* key) {
  auto it = info.find(Value(key));
  return it == info.end() ? nullptr : &it->second;
}

HostObject stateResponse() { return HostObject(host::ClassName::kStateResponse, host::Group::kMedia); }

Value itemList(const std::vector<HostObject>& items) {
  Value::Array list;
  for (const auto& item : items) list.push_back(Value(item.dictionary()));
  return Value(list);
}

// The lower bound is one above the smallest int32_t because callers negate the result, and
// negating the smallest value would overflow. For example, 3000000000 becomes 2147483647 and
// -3000000000 becomes -2147483647.
int32_t clampedCount(int64_t n) {
  return static_cast<int32_t>(std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min() + 1,
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Two independent requests fill one response: the first sets item, source and music-application
// flag, the second the play state. Their callbacks come on a global queue and may overlap, hence
// the mutex around the shared object.
void QDAssistantGetState::performWithCompletion(assistanthost::ReplyCompletion completion) {
  struct State {
    std::mutex mutex;
    HostObject response = stateResponse();
  };
  auto state = std::make_shared<State>();
  auto group = DispatchGroup::create();
  auto remote = facilities_.mediaRemote;
  auto queue = DispatchQueue::global(kDefaultQueue);
  // Each enter comes before its request, so a quick answer cannot leave the group before it was
  // entered.
  group->enter();
  remote->getNowPlayingInfo(
      nullptr, false, queue, [facilities = facilities_, state, group](const Value::Dictionary& info) {
        const Value* type = entry(info, InfoKey::kMediaType);
        // A missing or non-string media type counts as not radio, and the source is then reported
        // as local.
        const bool radio = type && type->asString() && *type->asString() == platform::mediaremote::MediaType::kRadio;
        const Value* musicApp = entry(info, InfoKey::kIsMusicApp);
        {
          std::lock_guard lock(state->mutex);
          state->response.setProperty(
              host::Property::kListeningToItem,
              Value(QDAssistantCreateMediaItemFromNowPlayingInfo(facilities, info).dictionary()));
          state->response.setProperty(host::Property::kSource,
                                      Value(radio ? host::Source::kRadio : host::Source::kLocal));
          state->response.setProperty(host::Property::kListeningToMusicApplication,
                                      Value(musicApp ? musicApp->asBool().value_or(false) : false));
        }
        group->leave();
      });
  group->enter();
  remote->getNowPlayingApplicationPlaybackState(nullptr, queue, [state, group](PlaybackState playbackState) {
    {
      std::lock_guard lock(state->mutex);
      state->response.setProperty(host::Property::kState, Value(QDAssistantPlayStateFromPlaybackState(playbackState)));
    }
    group->leave();
  });
  group->notify(queue, [state, reply = orNothing(std::move(completion))] {
    // The answer is built under the lock but handed over outside it, so the completion never runs
    // with the mutex held.
    Value answer;
    {
      std::lock_guard lock(state->mutex);
      answer = QDAssistantReplyValue(state->response);
    }
    reply(answer);
  });
}

// Splits the wanted devices between the local endpoint, which needs no discovery, and those that
// have to be searched for. The group joins the endpoints, and the reply maps each hashed route to
// its state response. An endpoint that cannot be connected just adds no entry; only routes that do
// not decode make the whole reply a failure.
void QDAssistantGetStateResponseRemote::performWithCompletion(assistanthost::ReplyCompletion completion) {
  auto reply = orNothing(std::move(completion));
  log()->logDefault("Asked to get state remote...");
  auto decoded = QDAssistantDecodeHashedRouteUIDs(hashedRouteUIDs());
  if (!decoded || decoded->empty()) {
    reply(QDAssistantFailedReply());
    return;
  }
  // Each call gets a fresh Run, so late answers to an earlier call write into their own copy and
  // not into this one.
  run_ = std::make_shared<Run>();
  run_->_decodedDeviceUIDs = *decoded;
  run_->_completionGroup = DispatchGroup::create();
  run_->_responseCollectionQueue = DispatchQueue::create("com.orvix.Sonvara.assistant.responseCollection");
  auto remote = facilities_.mediaRemote;
  auto pending = QDAssistantDecodedUIDs(*decoded);
  auto localEndpoint = remote->localEndpoint();
  run_->localIdentity = QDAssistantGetLocalPairingIdentity(facilities_);
  // Claims a UID by removing it from pending. With A, B and C wanted and A on the local endpoint,
  // only B and C are left for discovery.
  auto take = [&pending](const std::string& uid) {
    auto it = std::find(pending.begin(), pending.end(), uid);
    if (it == pending.end()) return false;
    pending.erase(it);
    return true;
  };
  // Becomes true only inside the check for a local endpoint, so the later use of localEndpoint
  // needs no null test.
  bool wantLocal = false;
  if (localEndpoint) {
    for (const auto& device : localEndpoint->outputDevices) {
      if (!device) continue;
      // The local device may be asked for by its pairing identity or by its plain UID; the
      // identity is tried first.
      if (device->isLocalDevice && run_->localIdentity && take(*run_->localIdentity)) {
        wantLocal = true;
      } else if (take(device->uid)) {
        wantLocal = true;
      }
    }
  }
  if (!pending.empty()) {
    log()->logDefault("Discovering UIDs: %{public}@", QDAssistantDescribeList(pending));
    for (const auto& endpoint :
         QDAssistantCopyEndpointsMatchingUIDs(facilities_, pending, kQDAssistantEndpointFeaturesRemoteControl)) {
      // The local endpoint is passed over here because it gets its own call below, at most once,
      // when one of its devices was claimed.
      if (endpoint->isLocalEndpoint || !QDAssistantConnectToEndpoint(facilities_, endpoint)) continue;
      log()->logDefault("Successfully connected to: %{public}@", endpoint);
      // setPlayingInfoFromEndpoint leaves the group but does not enter it, so each call needs
      // exactly one enter before it.
      run_->_completionGroup->enter();
      setPlayingInfoFromEndpoint(endpoint);
    }
  }
  if (wantLocal) {
    run_->_completionGroup->enter();
    setPlayingInfoFromEndpoint(localEndpoint);
  }
  // The notify block keeps this Run and not the handler, so it does not depend on run_ staying the
  // same.
  auto run = run_;
  run_->_completionGroup->notify(DispatchQueue::global(kUserInitiatedQueue), [run, reply] {
    HostObject response(host::ClassName::kRemoteStateResponse, host::Group::kMedia);
    Value::Dictionary routes;
    // Reading on the collection queue keeps to the rule that the dictionary is touched only there.
    run->_responseCollectionQueue->sync([&] { routes = run->_workingRemoteResponse; });
    response.setProperty(host::Property::kRouteResponses, Value(routes));
    const Value answer = QDAssistantReplyValue(response);
    log()->logDefault("Get state remote completed with: %{public}@", answer);
    reply(answer);
  });
}

// Resolves the player on the calling thread, then gathers four facts about it in a second, inner
// group. When that group empties, one response per output device is written, and only then is the
// outer group left.
void QDAssistantGetStateResponseRemote::setPlayingInfoFromEndpoint(const EndpointRef& endpoint) {
  auto run = run_;
  if (!run) return;
  auto remote = facilities_.mediaRemote;
  OriginRef origin = endpoint->isLocalEndpoint ? remote->localOrigin()
                     : endpoint->externalDevice ? endpoint->externalDevice->customOrigin
                                                : nullptr;
  platform::mediaremote::PlayerPath path;
  path.origin = origin;
  std::optional<platform::mediaremote::PlayerPath> resolved;
  for (int attempt = 0; attempt < kPathTries && !resolved; ++attempt) {
    resolved = remote->resolvePlayerPath(path);
    // Nobody signals this semaphore, so the wait runs to its timeout and serves as a plain pause
    // between tries.
    if (!resolved) platform::DispatchSemaphore::create(0)->wait(platform::Clock::secondsToNanos(kPathRetryPause));
  }
  // The outer group must be left on this path too, or the reply for the other endpoints would
  // never be sent.
  if (!resolved) {
    log()->logError("Unable to resolve player path.");
    run->_completionGroup->leave();
    return;
  }
  log()->logDefault("Resolved player path: %{public}@", *resolved);
  // The four answers arrive on two different queues, so each field is written under the mutex. The
  // initial values stand where an answer brings nothing, such as an empty info dictionary for an
  // empty queue.
  struct Facts {
    std::mutex mutex;
    Value::Dictionary info;
    int64_t playState = 0;
    bool musicApp = false;
    std::string groupingIdentity;
  };
  auto facts = std::make_shared<Facts>();
  auto requests = DispatchGroup::create();
  auto userInitiated = DispatchQueue::global(kUserInitiatedQueue);
  requests->enter();
  // Location 0 with length 1 asks for the current item alone.
  remote->getPlaybackQueue(*resolved, 0, 1, true, true, userInitiated,
                           [endpoint, facts, requests](const std::vector<platform::mediaremote::ContentItem>& items,
                                                       const ErrorRef&) {
                             if (!items.empty()) {
                               log()->logDefault("Endpoint %{public}@ is playing item: %{public}@", endpoint,
                                                 Value(items.front().nowPlayingInfo));
                               std::lock_guard lock(facts->mutex);
                               facts->info = items.front().nowPlayingInfo;
                             }
                             requests->leave();
                           });
  requests->enter();
  remote->getPlaybackState(*resolved, userInitiated, [endpoint, facts, requests](PlaybackState state, const ErrorRef&) {
    log()->logDefault("Endpoint %{public}@ is in playback state: %ld", endpoint, static_cast<long>(state));
    {
      std::lock_guard lock(facts->mutex);
      facts->playState = QDAssistantPlayStateFromPlaybackState(state);
    }
    requests->leave();
  });
  requests->enter();
  const auto client = resolved->clientBundleIdentifier;
  remote->getDeviceInfo(origin, DispatchQueue::main(),
                        [facts, requests, client](const std::optional<platform::mediaremote::DeviceInfo>& info) {
                          {
                            std::lock_guard lock(facts->mutex);
                            // True only if the resolved player is the system media application of
                            // that device; without device info or a client identifier it is false.
                            facts->musicApp = info && client && info->systemMediaApplication == *client;
                          }
                          requests->leave();
                        });
  requests->enter();
  remote->getLocalReceiverGroupingIdentity(userInitiated, [facts, requests](const std::optional<std::string>& identity) {
    {
      std::lock_guard lock(facts->mutex);
      facts->groupingIdentity = identity.value_or("");
    }
    requests->leave();
  });
  // All four requests have answered here. The facts are copied out once, so the loop over the
  // devices runs without the lock.
  requests->notify(userInitiated, [facilities = facilities_, run, endpoint, facts] {
    log()->logDefault("Endpoint %{public}@ has %ld output devices.", endpoint,
                      static_cast<long>(endpoint->outputDevices.size()));
    Value::Dictionary info;
    int64_t playState;
    bool musicApp;
    std::string groupingIdentity;
    {
      std::lock_guard lock(facts->mutex);
      info = facts->info;
      playState = facts->playState;
      musicApp = facts->musicApp;
      groupingIdentity = facts->groupingIdentity;
    }
    // The encoder takes and returns a list; a single UID goes in, and an empty result becomes an
    // empty string.
    auto firstHashed = [](const std::string& uid) {
      auto encoded = QDAssistantEncodeHashedRouteUIDs({uid});
      return encoded.empty() ? std::string() : encoded.front();
    };
    const Value* stationName = entry(info, InfoKey::kRadioStationName);
    // Here a non-empty station name decides on radio, whereas QDAssistantGetState goes by the
    // media type.
    const bool radio = stationName && stationName->asString() && !stationName->asString()->empty();
    for (const auto& device : endpoint->outputDevices) {
      if (!device) continue;
      HostObject response = stateResponse();
      // The group ID of the device wins over the grouping identity of the local receiver. If both
      // are empty, the property is still set, to an empty string.
      std::string hashedGroup;
      if (!device->groupID.empty()) {
        hashedGroup = firstHashed(device->groupID);
      } else if (!groupingIdentity.empty()) {
        hashedGroup = firstHashed(groupingIdentity);
      }
      response.setProperty(host::Property::kHashedGroupIdentifier, Value(hashedGroup));
      response.setProperty(host::Property::kListeningToItem,
                           Value(QDAssistantCreateMediaItemFromNowPlayingInfo(facilities, info).dictionary()));
      response.setProperty(host::Property::kSource, Value(radio ? host::Source::kRadio : host::Source::kLocal));
      response.setProperty(host::Property::kListeningToMusicApplication, Value(musicApp));
      response.setProperty(host::Property::kState, Value(playState));
      const std::string key = device->isLocalDevice && run->localIdentity ? *run->localIdentity : device->uid;
      // Several endpoints can finish at the same time, so the writes are lined up on the
      // collection queue. A key that was not asked for is dropped, which keeps other members of
      // the same endpoint out of the reply. Using sync makes sure that the entry is in place
      // before the group is left below.
      run->_responseCollectionQueue->sync([&] {
        auto hashed = run->_decodedDeviceUIDs.find(key);
        if (hashed != run->_decodedDeviceUIDs.end()) {
          run->_workingRemoteResponse[Value(hashed->second)] = Value(response.dictionary());
        }
      });
    }
    run->_completionGroup->leave();
  });
}

// Locations count from the current item at 0, with negative ones before it. The completion is
// called on the main queue in the error case too, with an empty list, so callers can pair it with
// a group leave.
void QDAssistantGetNowPlayingQueueDetails::getTOLPMediaItems_origin_completion(
    int32_t location, int32_t length, const OriginRef& origin,
    std::function<void(const std::vector<HostObject>&)> completion) {
  platform::mediaremote::PlayerPath path;
  path.origin = origin;
  facilities_.mediaRemote->getPlaybackQueue(
      path, location, length, true, false, DispatchQueue::main(),
      [facilities = facilities_, completion = std::move(completion), length](
          const std::vector<platform::mediaremote::ContentItem>& items, const ErrorRef& error) {
        std::vector<HostObject> list;
        // A negative length must not reach the cast, where it would turn into a huge unsigned
        // size.
        list.reserve(static_cast<size_t>(std::max(length, 0)));
        if (!error) {
          for (const auto& item : items)
            list.push_back(QDAssistantCreateMediaItemFromNowPlayingInfo(facilities, item.nowPlayingInfo));
        }
        if (completion) completion(list);
      });
}

namespace {

// The origin of the one route's endpoint, or nullptr on an error.
OriginRef originOfEndpoint(const QDAssistantFacilities& facilities, const EndpointRef& endpoint) {
  if (!endpoint) return nullptr;
  if (endpoint->isLocalEndpoint) return facilities.mediaRemote->localOrigin();
  QDAssistantConnectToEndpoint(facilities, endpoint);
  return endpoint->externalDevice ? endpoint->externalDevice->customOrigin : nullptr;
}

// Filled by two separate callbacks and read once both have left the group.
struct QueueLists {
  std::mutex mutex;
  std::vector<HostObject> previous;
  std::vector<HostObject> next;
};

// A range that failed arrives as an empty list, so the reply then shows no items on that side and
// is not turned into a failure.
void replyQueueDetails(const std::shared_ptr<QueueLists>& lists, const assistanthost::ReplyCompletion& reply) {
  HostObject response(host::ClassName::kQueueDetailsResponse, host::Group::kMedia);
  {
    std::lock_guard lock(lists->mutex);
    response.setProperty(host::Property::kPreviousItems, itemList(lists->previous));
    response.setProperty(host::Property::kNextItems, itemList(lists->next));
  }
  reply(QDAssistantReplyValue(response));
}

}  // namespace

// With exactly one route the queue of its endpoint is read; with none or several, the local one.
// The method blocks its caller, first for the search and then for the previous items. Those items
// are delivered on the main queue, so on the main thread the second wait would hold back the very
// callback it waits for.
void QDAssistantGetNowPlayingQueueDetails::performWithCompletion(assistanthost::ReplyCompletion completion) {
  auto reply = orNothing(std::move(completion));
  OriginRef origin;
  if (hashedRouteUIDs().size() == 1) {
    auto decoded = QDAssistantDecodeHashedRouteUIDs(hashedRouteUIDs());
    if (!decoded || decoded->empty()) {
      reply(QDAssistantFailedReply());
      return;
    }
    auto handoff = QDAssistantHandoff<OriginRef>::create();
    facilities_.mediaRemote->searchEndpointForOutputDeviceUID(
        decoded->begin()->first, kQDAssistantEndpointFeaturesRemoteControl, 5.0, DispatchQueue::global(kDefaultQueue),
        [facilities = facilities_, handoff](const EndpointRef& endpoint, const platform::mediaremote::OutputDeviceRef&,
                                            const ErrorRef& error) {
          handoff->offer(error ? nullptr : originOfEndpoint(facilities, endpoint));
        });
    // A search error, a missing endpoint and a timeout all end as a null origin, which the check
    // below turns into a failed reply.
    origin = handoff->wait(kOriginWait).value_or(nullptr);
  } else {
    origin = facilities_.mediaRemote->localOrigin();
  }
  if (!origin) {
    reply(QDAssistantFailedReply());
    return;
  }
  auto lists = std::make_shared<QueueLists>();
  auto group = DispatchGroup::create();
  // A count of 3 asks for location -3 and length 3, that is the positions -3, -2 and -1 just
  // before the current item.
  const int32_t previous = clampedCount(previous_);
  group->enter();
  auto previousIn = QDAssistantHandoff<bool>::create();
  getTOLPMediaItems_origin_completion(-previous, previous, origin,
                                      [lists, group, previousIn](const std::vector<HostObject>& items) {
                                        {
                                          std::lock_guard lock(lists->mutex);
                                          lists->previous = items;
                                        }
                                        previousIn->offer(true);
                                        group->leave();
                                      });
  // Holds back the second request until the previous items are in or five seconds have passed. The
  // result is not needed: after a timeout the group entry is still open, so the final reply goes
  // on waiting for the late list.
  previousIn->wait(kItemsWait);
  group->enter();
  // Starts at 1 to skip the current item, so a count of 2 covers the positions 1 and 2.
  getTOLPMediaItems_origin_completion(1, clampedCount(next_), origin, [lists, group](const std::vector<HostObject>& items) {
    {
      std::lock_guard lock(lists->mutex);
      lists->next = items;
    }
    group->leave();
  });
  group->notify(DispatchQueue::main(), [lists, reply, origin] { replyQueueDetails(lists, reply); });
}

// Needs exactly one route and has no local fallback. Unlike the direct query it does not wait: the
// work goes on in the search callback, and both ranges are requested without a pause between them.
void QDAssistantGetNowPlayingQueueDetailsRemote::performWithCompletion(assistanthost::ReplyCompletion completion) {
  auto reply = orNothing(std::move(completion));
  if (hashedRouteUIDs().size() != 1) {
    reply(QDAssistantFailedReply());
    return;
  }
  auto decoded = QDAssistantDecodeHashedRouteUIDs(hashedRouteUIDs());
  if (!decoded || decoded->empty()) {
    reply(QDAssistantFailedReply());
    return;
  }
  // The callback shares ownership of the command, so a later setQueueDetailsCommand does not
  // affect a search already under way.
  auto embedded = embedded_;
  facilities_.mediaRemote->searchEndpointForOutputDeviceUID(
      decoded->begin()->first, kQDAssistantEndpointFeaturesRemoteControl, 5.0, DispatchQueue::global(kDefaultQueue),
      [facilities = facilities_, reply, embedded](
          const EndpointRef& endpoint, const platform::mediaremote::OutputDeviceRef&, const ErrorRef& error) {
        if (error || !endpoint) {
          reply(QDAssistantFailedReply());
          return;
        }
        if (!endpoint->isLocalEndpoint && !endpoint->externalDevice) {
          QDAssistantConnectToEndpoint(facilities, endpoint);
          reply(QDAssistantFailedReply());
          return;
        }
        OriginRef origin = originOfEndpoint(facilities, endpoint);
        // Without the embedded command or an origin there is nothing to ask.
        if (!origin || !embedded) {
          reply(QDAssistantFailedReply());
          return;
        }
        auto lists = std::make_shared<QueueLists>();
        auto group = DispatchGroup::create();
        // The counts come from the embedded command, but its own routes are not consulted; the
        // origin found here is passed in.
        const int32_t previous = clampedCount(embedded->previousItemCount());
        group->enter();
        embedded->getTOLPMediaItems_origin_completion(-previous, previous, origin,
                                                      [lists, group](const std::vector<HostObject>& items) {
                                                        {
                                                          std::lock_guard lock(lists->mutex);
                                                          lists->previous = items;
                                                        }
                                                        group->leave();
                                                      });
        group->enter();
        // This range starts at 0, so a count of 2 covers the positions 0 and 1, the current item
        // included.
        embedded->getTOLPMediaItems_origin_completion(0, clampedCount(embedded->nextItemCount()), origin,
                                                      [lists, group](const std::vector<HostObject>& items) {
                                                        {
                                                          std::lock_guard lock(lists->mutex);
                                                          lists->next = items;
                                                        }
                                                        group->leave();
                                                      });
        group->notify(DispatchQueue::main(), [lists, reply, origin, embedded] { replyQueueDetails(lists, reply); });
      });
}

// The remote variant feeds the embedded fields through this method as well, so a name added here
// is accepted there too.
bool QDAssistantGetNowPlayingQueueDetails::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<assistanthost::Command>(*this, field, value,
                                                       QDAssistantFieldNamed("previousItemCount", previous_),
                                                       QDAssistantFieldNamed("nextItemCount", next_));
}

// Builds the embedded command on the side and installs it only after all its fields were accepted.
// A name that is not a string or a rejected value returns false and leaves an earlier command in
// place. An empty dictionary is valid and gives a command with both counts at 0.
bool QDAssistantGetNowPlayingQueueDetailsRemote::setValue_forField(std::string_view field, const platform::Value& value) {
  if (field != "queueDetailsCommand") return assistanthost::Command::setValue_forField(field, value);
  const auto* fields = value.asDictionary();
  if (!fields) return false;
  auto embedded = std::make_shared<QDAssistantGetNowPlayingQueueDetails>(facilities_);
  for (const auto& [name, fieldValue] : *fields) {
    const auto* text = name.asString();
    if (!text || !embedded->setValue_forField(*text, fieldValue)) return false;
  }
  setQueueDetailsCommand(std::move(embedded));
  return true;
}
