/*
 * Translates route identifiers between hashed and decoded form, finds the endpoints and output
 * devices behind the decoded ones, and reads the companion and audio-routing state of this watch.
 * The services used here answer through callbacks, and the functions block until an answer arrives
 * or a wait ends, then return it as a plain value. Where several answers are gathered, a shared
 * State outlives the call, and its finished flag, set under the mutex, makes late answers drop
 * out. Decoded identifiers are what the lookups match against, and an endpoint found that way can
 * be passed on to the connect step.
 */
#include "plugins/assistant-media/routes.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/assistanthost/assistanthost.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/value.h"
#include "platform/runtime/base64.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/host.h"

using platform::Clock;
using platform::Data;
using platform::DispatchGroup;
using platform::DispatchQueue;
using platform::ErrorRef;
using platform::mediaremote::EndpointRef;
using platform::mediaremote::MediaRemote;
using platform::mediaremote::OriginRef;
using platform::mediaremote::OutputDeviceRef;

namespace {

constexpr uint32_t kCompanionOriginUniqueIdentifier = 0x434D504E;  // "CMPN"
constexpr double kSecurityServiceWait = 5.0;
constexpr double kPairingIdentityWait = 5.0;
// Shorter than the leader question below, so an endpoint pass can still be waiting for that answer
// after the discovery wait has ended.
constexpr double kDiscoveryWait = 2.0;
constexpr double kLeaderQuestionWait = 8.0;
constexpr double kConnectWait = 5.0;
constexpr double kReconnaissanceTimeout = 2.0;

// Group and semaphore waits take nanoseconds, while the handoff waits are given these constants in
// seconds as they are.
int64_t nanos(double seconds) { return Clock::secondsToNanos(seconds); }

}  // namespace

// Walks the bytes one sequence at a time: the lead byte gives the number of continuation bytes n
// and the top bits of the code point, and each continuation byte adds six more. For C3 A9, n is 1
// and cp goes from 3 to (3 << 6) | 0x29 = 0xE9. An empty string is valid.
bool QDAssistantIsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // Rejects a sequence cut off by the end of the text before its bytes are read: E2 82 alone has
    // i = 0, n = 2 and size 2.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Well-formed bits can still spell a forbidden value: C0 80 gives 0 in two bytes where one
    // would do, and ED A0 80 gives the surrogate 0xD800. Values past 0x10FFFF fail too.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string QDAssistantDescribeList(const std::vector<std::string>& list) {
  platform::Value::Array a;
  for (const auto& s : list) a.push_back(platform::Value(s));
  return platform::Value(a).description();
}

std::string QDAssistantDescribeMap(const QDAssistantDecodedRouteMap& map) {
  platform::Value::Dictionary d;
  for (const auto& [k, v] : map) d[platform::Value(k)] = platform::Value(v);
  return platform::Value(d).description();
}

// Two endpoints give "( a, b )" and an empty list gives "( )"; a null entry is written as "(null)"
// instead of being dereferenced.
std::string QDAssistantDescribeEndpoints(const std::vector<EndpointRef>& endpoints) {
  std::string out = "(";
  for (size_t i = 0; i < endpoints.size(); ++i) {
    out += (i ? ", " : " ") + (endpoints[i] ? endpoints[i]->description() : std::string("(null)"));
  }
  return out + " )";
}

std::string QDAssistantDescribeDevices(const std::vector<OutputDeviceRef>& devices) {
  std::string out = "(";
  for (size_t i = 0; i < devices.size(); ++i) {
    out += (i ? ", " : " ") + (devices[i] ? devices[i]->description() : std::string("(null)"));
  }
  return out + " )";
}

std::vector<std::string> QDAssistantDecodedUIDs(const QDAssistantDecodedRouteMap& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  return keys;
}

// Sends one request per identifier and waits for the group, so the results come in the order of
// the answers and cannot be paired with the input by index. Failed or late ones are left out, and
// without a connection the result is empty.
std::vector<std::string> QDAssistantEncodeHashedRouteUIDs(const std::vector<std::string>& decodedUIDs) {
  // Asked of the host by class name at each use, as the host offers it; the encoders are
  // value helpers the fuzz targets call too.
  auto connection = platform::assistanthost::createSecurityConnection(
      platform::assistanthost::kSecurityConnectionClassName);
  auto queue = DispatchQueue::create("EncodeSerialQueue");
  struct State {
    std::mutex mutex;
    bool finished = false;
    std::vector<std::string> encoded;
  };
  auto state = std::make_shared<State>();
  auto group = DispatchGroup::create();
  if (connection) {
    for (const auto& uid : decodedUIDs) {
      group->enter();
      connection->performProcedure(
          platform::dataFromString(uid), platform::assistanthost::Procedure::kHashRouteIdentifier,
          [queue, state, group](const std::optional<Data>& result, const ErrorRef& error) {
            if (error || !result) {
              QDAssistantLog()->logError("Error encoding route UID: %{public}@", error);
              group->leave();
              return;
            }
            queue->async([state, group, text = platform::base64Encode(*result)] {
              {
                // The queue orders the answers among themselves, but the caller reads the list
                // from its own thread, so the mutex is still needed.
                std::lock_guard lock(state->mutex);
                if (!state->finished) state->encoded.push_back(text);
              }
              // Leaving only after the text is stored means that a wait which ends normally sees
              // every stored result.
              group->leave();
            });
          });
    }
  }
  group->wait(nanos(kSecurityServiceWait));
  std::lock_guard lock(state->mutex);
  state->finished = true;
  return state->encoded;
}

std::optional<QDAssistantDecodedRouteMap> QDAssistantDecodeHashedRouteUIDs(
    const std::vector<std::string>& hashedUIDs) {
  std::vector<std::string> entries = hashedUIDs;
  if (std::find(entries.begin(), entries.end(), kQDAssistantLocalDeviceHashedUID) != entries.end()) {
    QDAssistantLog()->logError("Unexpected LOCAL_DEVICE identifier.");
    entries.erase(std::remove(entries.begin(), entries.end(), kQDAssistantLocalDeviceHashedUID), entries.end());
  }
  // A list that held nothing but the local marker also ends here, as an empty map and not as a
  // failure.
  if (entries.empty()) return QDAssistantDecodedRouteMap{};

  auto connection = platform::assistanthost::createSecurityConnection(
      platform::assistanthost::kSecurityConnectionClassName);
  auto queue = DispatchQueue::create("DecodeSerialQueue");
  struct State {
    std::mutex mutex;
    bool finished = false;
    QDAssistantDecodedRouteMap decoded;
    size_t successes = 0;
  };
  auto state = std::make_shared<State>();
  auto group = DispatchGroup::create();
  if (connection) {
    for (const auto& hashed : entries) {
      auto bytes = platform::base64Decode(hashed);
      // Text that is not base64 cannot name a route: it only counts as a failure.
      if (!bytes) continue;
      group->enter();
      connection->performProcedure(
          *bytes, platform::assistanthost::Procedure::kRecoverRouteIdentifier,
          [queue, state, group, hashed](const std::optional<Data>& result, const ErrorRef& error) {
            if (error || !result) {
              QDAssistantLog()->logError("Error decoding route UID: %{public}@", error);
              group->leave();
              return;
            }
            queue->async([state, group, hashed, bytes = *result] {
              const std::string text = platform::stringFromData(bytes);
              if (QDAssistantIsValidUTF8(text)) {
                QDAssistantLog()->logDebug("%@ => %@", hashed, text);
                std::lock_guard lock(state->mutex);
                // An answer that arrives after the wait must not count, since the caller has
                // already taken its copy.
                if (!state->finished) {
                  state->decoded[text] = hashed;
                  ++state->successes;
                }
              }
              group->leave();
            });
          });
    }
  }
  group->wait(nanos(kSecurityServiceWait));
  QDAssistantDecodedRouteMap decoded;
  size_t successes;
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
    decoded = state->decoded;
    successes = state->successes;
  }
  // Compares the count of successes and not the map size, because duplicates share a key: the same
  // hash given twice yields one map entry but two successes, which matches two entries. A bad
  // base64 text, an error, invalid UTF-8 or a timeout leaves the count short and fails the whole
  // list.
  if (successes == entries.size()) return decoded;
  QDAssistantLog()->logError("Decoding error. Hashed route UIDs = %@, decodedUIDs = %{public}@",
                             QDAssistantDescribeList(hashedUIDs), QDAssistantDescribeMap(decoded));
  return std::nullopt;
}

std::optional<std::string> QDAssistantGetLocalPairingIdentity(const QDAssistantFacilities& facilities) {
  auto handoff = QDAssistantHandoff<std::optional<std::string>>::create();
  facilities.mediaRemote->getLocalReceiverPairingIdentity(
      DispatchQueue::global(0), [handoff](const std::optional<std::string>& identity) { handoff->offer(identity); });
  auto answer = handoff->wait(kPairingIdentityWait);
  // The outer optional says whether an answer came in time, the inner one whether there is an
  // identity; both cases of absence become nullopt.
  return answer ? *answer : std::nullopt;
}

bool QDAssistantWatchIsConnectedToCompanion(const QDAssistantFacilities& facilities) {
  auto link = facilities.companionLinkStatus;
  return link && link->isCompanionConnected();
}

uint32_t QDAssistantWatchGetCompanionOriginUniqueIdentifier() { return kCompanionOriginUniqueIdentifier; }

void QDAssistantWatchGetCompanionOriginIfAvailable(const QDAssistantFacilities& facilities,
                                                   std::function<void(const OriginRef&)> block) {
  // The block is moved into the callback because the answer may come after this function has
  // returned. The first matching origin wins, and with no match the block still runs, with
  // nullptr, so a waiting caller is released.
  facilities.mediaRemote->getAvailableOrigins(DispatchQueue::global(0),
                                              [block = std::move(block)](const std::vector<OriginRef>& origins) {
                                                OriginRef companion;
                                                for (const auto& o : origins) {
                                                  if (o && o->uniqueIdentifier() == kCompanionOriginUniqueIdentifier) {
                                                    companion = o;
                                                    break;
                                                  }
                                                }
                                                if (block) block(companion);
                                              });
}

// Packs three yes/no facts into one word; a picked virtual route with the speaker enabled gives
// 0x10001. Without a routing manager the word is 0, which resolution reads as no local route.
uint32_t QDAssistantWatchGetCurrentAudioRoutingInfo(const QDAssistantFacilities& facilities) {
  auto manager = facilities.audioRoutingManager;
  if (!manager) return 0;
  auto handoff = QDAssistantHandoff<uint32_t>::create();
  auto ask = [manager, handoff] {
    manager->requestRoutesInformation([manager, handoff](const platform::mediaremote::RoutesInformation& info) {
      uint32_t word = 0;
      if (info.hasPickedVirtualAudioRoute) word |= kQDAssistantAudioRoutingPickedVirtualRoute;
      if (info.hasAvailableWirelessChipRoute) word |= kQDAssistantAudioRoutingWirelessChipRouteAvailable;
      if (manager->isSpeakerRouteEnabled()) word |= kQDAssistantAudioRoutingSpeakerRouteEnabled;
      handoff->offer(word);
    });
  };
  auto main = DispatchQueue::main();
  // A caller already on the main queue must ask directly: queuing the request and then waiting
  // would block the very queue that has to run it.
  if (main->isCurrent()) {
    ask();
  } else {
    main->async(ask);
  }
  return handoff->wait(-1).value_or(0);
}

std::optional<uint32_t> QDAssistantAudioSessionForFeatures(const QDAssistantFacilities& facilities, uint32_t features) {
  if (features & kQDAssistantEndpointFeaturesRemoteControl) return std::nullopt;
  auto remote = facilities.mediaRemote;
  // A failure to set the category is only logged; the session identifier is returned all the same.
  if (auto error = remote->setAuxiliarySessionCategoryPlayback()) {
    QDAssistantLog()->logDefault("Failed to select playback category on auxiliary context. %{public}@", error);
  }
  return remote->auxiliarySessionAudioSessionID();
}

// Runs a discovery session and judges every endpoint list it reports until one pass accounts for
// all requested identifiers or the wait ends. On a timeout the result is that of the last pass
// that counted, which may be partial or empty. outSingleEndpoint, if given, is always written, and
// is non-null only when one endpoint alone covers the whole request and is local or passes the
// leader test.
std::vector<EndpointRef> QDAssistantCopyEndpointsMatchingUIDs(const QDAssistantFacilities& facilities,
                                                              const std::vector<std::string>& decodedUIDs,
                                                              uint32_t features, EndpointRef* outSingleEndpoint) {
  auto remote = facilities.mediaRemote;
  const auto localIdentity = QDAssistantGetLocalPairingIdentity(facilities);
  const bool localRequested =
      localIdentity && std::find(decodedUIDs.begin(), decodedUIDs.end(), *localIdentity) != decodedUIDs.end();
  auto session = remote->createDiscoverySession(features, QDAssistantAudioSessionForFeatures(facilities, features));
  session->setDiscoveryMode(3);

  struct State {
    std::mutex mutex;
    bool finished = false;
    std::vector<EndpointRef> result;
    EndpointRef single;
    std::optional<bool> localIsLeader;
  };
  auto state = std::make_shared<State>();
  auto done = platform::DispatchSemaphore::create(0);
  auto queue = DispatchQueue::create("com.orvix.Sonvara.assistant.endpointSearch");
  const bool wantSingle = outSingleEndpoint != nullptr;
  const std::set<std::string> requested(decodedUIDs.begin(), decodedUIDs.end());

  // Captures by value, since a pass may still be running when the function returns. It never
  // touches outSingleEndpoint; the caller's thread writes that from the shared state.
  auto pass = [=](const std::vector<EndpointRef>& endpoints) {
    {
      std::lock_guard lock(state->mutex);
      if (state->finished) return;
    }
    if (requested.empty()) return;
    // Each pass starts again from the full request, so matches from an earlier list never add to
    // those of a later one.
    std::set<std::string> remaining = requested;
    std::vector<EndpointRef> passResult;
    std::vector<std::pair<EndpointRef, std::pair<bool, size_t>>> matchedEndpoints;  // leader, count
    for (const auto& endpoint : endpoints) {
      if (!endpoint) continue;
      bool hasLeader = false;
      bool sawLeader = false;
      bool matched = false;
      size_t matchedCount = 0;
      for (const auto& device : endpoint->outputDevices) {
        if (!device) continue;
        // A group leader settles this flag for the devices after it. Until one is seen, each
        // further device overwrites the value: false if its group has a leader elsewhere,
        // otherwise whether it can relay the communication channel.
        if (device->isGroupLeader) {
          sawLeader = true;
          hasLeader = true;
        } else if (!sawLeader) {
          hasLeader = device->groupContainsGroupLeader ? false : device->canRelayCommunicationChannel;
        }
        if (remaining.erase(device->uid)) {
          matched = true;
          ++matchedCount;
        }
        // The local device may be listed under a uid other than the pairing identity, so the
        // identity is struck off separately. If both are the same, the second erase finds nothing
        // and the count does not double. localRequested implies that localIdentity holds a value.
        if (localRequested && device->isLocalDevice) {
          if (remaining.erase(*localIdentity)) ++matchedCount;
          matched = true;
          std::optional<bool> known;
          {
            std::lock_guard lock(state->mutex);
            known = state->localIsLeader;
          }
          // The leader question blocks this queue, so its answer is kept in the shared state and
          // later passes reuse it. No answer counts as not being the leader, and that is kept as
          // well. The mutex is not held during the wait, so the caller can still finish on time.
          if (!known) {
            auto handoff = QDAssistantHandoff<bool>::create();
            remote->isLocalDeviceGroupLeader(DispatchQueue::global(0), [handoff](bool leader) { handoff->offer(leader); });
            known = handoff->wait(kLeaderQuestionWait).value_or(false);
            std::lock_guard lock(state->mutex);
            state->localIsLeader = known;
          }
          hasLeader = *known;
        }
      }
      if (matched) {
        passResult.push_back(endpoint);
        matchedEndpoints.push_back({endpoint, {hasLeader, matchedCount}});
      }
    }
    EndpointRef single;
    // Applies only when the caller wants a single endpoint and one match covers everything. If
    // that endpoint neither passes the leader test nor is local, the pass returns without touching
    // the result or signalling, and the search goes on.
    if (wantSingle && matchedEndpoints.size() == 1 && remaining.empty()) {
      const auto& [endpoint, facts] = matchedEndpoints.front();
      if (facts.first || endpoint->isLocalEndpoint) {
        single = endpoint;
      } else {
        return;  // this pass does not count; wait for the next change
      }
    }
    std::lock_guard lock(state->mutex);
    // Checked again because the leader question may have outlasted the caller's wait.
    if (state->finished) return;
    state->result = passResult;
    if (single) state->single = single;
    if (remaining.empty()) {
      state->finished = true;
      done->signal();
    }
  };
  const uint64_t token = session->addEndpointsChangedCallback(queue, pass);
  if (!done->wait(nanos(kDiscoveryWait))) {
    QDAssistantLog()->logError("Timed out performing discovery.");
  }
  std::vector<EndpointRef> result;
  {
    std::lock_guard lock(state->mutex);
    // Set before the callback is removed, so a pass still running at this point cannot change the
    // state after the copy.
    state->finished = true;
    result = state->result;
    if (outSingleEndpoint) *outSingleEndpoint = state->single;
  }
  session->removeEndpointsChangedCallback(token);
  session->setDiscoveryMode(0);
  return result;
}

namespace {

struct SearchAnswer {
  std::vector<EndpointRef> endpoints;
  std::vector<OutputDeviceRef> devices;
};

// Wraps one search request as a blocking call. A timeout with partial results still returns what
// was found; any other error, or no answer at all, gives two empty lists, so callers cannot tell a
// failure from finding nothing.
SearchAnswer reconnaissance(const QDAssistantFacilities& facilities, const std::vector<std::string>& uids,
                            uint32_t features, bool waitForAll, const char* partialLine) {
  platform::mediaremote::SearchRequest request;
  request.outputDeviceUIDs = uids;
  request.features = features;
  request.waitForAllOutputDevices = waitForAll;
  request.returnPartialResults = true;
  request.timeout = kReconnaissanceTimeout;
  request.audioSessionID = QDAssistantAudioSessionForFeatures(facilities, features);
  auto handoff = QDAssistantHandoff<std::pair<SearchAnswer, ErrorRef>>::create();
  facilities.mediaRemote->searchForOutputDevices(
      request, DispatchQueue::global(0),
      [handoff](const std::vector<EndpointRef>& endpoints, const std::vector<OutputDeviceRef>& devices,
                const ErrorRef& error) {
        handoff->offer({SearchAnswer{endpoints, devices}, error});
      });
  auto answer = handoff->wait(-1);
  if (!answer) return {};
  const auto& [found, error] = *answer;
  if (!error) return found;
  if (error->is(platform::mediaremote::kErrorDomain, platform::mediaremote::ErrorCode::kTimedOutWithPartialResults)) {
    // The wording of partialLine picks which list is logged: it must contain "endpoints" in lower
    // case to show endpoints, otherwise the devices are shown.
    if (std::string_view(partialLine).find("endpoints") != std::string_view::npos) {
      QDAssistantLog()->logError(partialLine, QDAssistantDescribeEndpoints(found.endpoints));
    } else {
      QDAssistantLog()->logError(partialLine, QDAssistantDescribeDevices(found.devices));
    }
    return found;
  }
  QDAssistantLog()->logDefault("Failed to discover output devices error: %{public}@", error);
  return {};
}

}  // namespace

std::vector<EndpointRef> _QDAssistantCopyRemoteControlEndpointsMatchingUIDs(
    const QDAssistantFacilities& facilities, const std::vector<std::string>& decodedUIDs,
    std::vector<OutputDeviceRef>* outOutputDevices) {
  auto found = reconnaissance(facilities, decodedUIDs, kQDAssistantEndpointFeaturesRemoteControl, false,
                              "Timed out with partial discovery. Found endpoints: %{public}@");
  // Written on failure too, as an empty list, so the caller's old contents never survive.
  if (outOutputDevices) *outOutputDevices = found.devices;
  return found.endpoints;
}

std::vector<OutputDeviceRef> QDAssistantCopyOutputDevicesMatchingUIDs(const QDAssistantFacilities& facilities,
                                                                      const std::vector<std::string>& decodedUIDs,
                                                                      uint32_t features, bool waitForAll,
                                                                      EndpointRef* outEndpoint) {
  auto found = reconnaissance(facilities, decodedUIDs, features, waitForAll,
                              "Timed out with partial discovery. Found devices: %{public}@");
  // Only the first endpoint is handed out, even if the search found several.
  if (outEndpoint) *outEndpoint = found.endpoints.empty() ? nullptr : found.endpoints.front();
  return found.devices;
}

std::vector<OutputDeviceRef> QDAssistantCopyOutputDevicesMatchingUIDsFromEndpoints(
    const std::vector<EndpointRef>& endpoints, const std::vector<std::string>& decodedUIDs) {
  std::set<std::string> wanted(decodedUIDs.begin(), decodedUIDs.end());
  std::vector<OutputDeviceRef> devices;
  for (const auto& endpoint : endpoints) {
    if (!endpoint) continue;
    for (const auto& device : endpoint->outputDevices) {
      // Erasing the uid on its first match means that a device listed under two endpoints is
      // returned once. The order follows the endpoints, not decodedUIDs, and identifiers without a
      // match are simply missing.
      if (device && wanted.erase(device->uid)) devices.push_back(device);
    }
  }
  return devices;
}

// Returns true only if the connected state is reported within the wait. States other than
// connected and disconnected with an error are passed over, so the wait goes on through them; a
// timeout counts as not connected.
bool QDAssistantConnectToEndpoint(const QDAssistantFacilities& facilities, const EndpointRef& endpoint) {
  if (!endpoint || !endpoint->externalDevice) {
    QDAssistantLog()->logError("Endpoint has no external device pipe. Cannot send command.");
    return false;
  }
  QDAssistantLog()->logDefault("Connecting to external device %@...", endpoint->externalDevice);
  auto remote = facilities.mediaRemote;
  auto handoff = QDAssistantHandoff<bool>::create();
  const uint64_t token = remote->connectExternalDevice(
      endpoint, DispatchQueue::global(0), [handoff](int32_t state, const ErrorRef& error) {
        if (state == platform::mediaremote::ConnectionState::kConnected) {
          QDAssistantLog()->logDefault("Successfully connected to external device.");
          handoff->offer(true);
        } else if (state == platform::mediaremote::ConnectionState::kDisconnectedWithError) {
          QDAssistantLog()->logError("Failed to connect to external device: %{public}@", error);
          handoff->offer(false);
        }
      });
  const bool connected = handoff->wait(kConnectWait).value_or(false);
  // Reached after success, failure and timeout alike, so the registration does not outlive the
  // call.
  remote->removeConnectionCallback(token);
  return connected;
}

// Both abilities must belong to the same device; one device with the first and another with the
// second do not count.
bool _QDAssistantIsAnyDeviceControllable(const std::vector<OutputDeviceRef>& devices) {
  for (const auto& d : devices) {
    if (d && d->isRemoteControllable && d->canUseMusicSubscriptionService) return true;
  }
  return false;
}

// Returns the first endpoint whose designated leader has this uid. Being an ordinary member of the
// group is not enough, and endpoints without a leader are skipped.
EndpointRef _QDAssistantFindEndpointByGroupLeader(const std::vector<EndpointRef>& endpoints,
                                                  const std::string& decodedUID) {
  for (const auto& endpoint : endpoints) {
    if (!endpoint) continue;
    auto leader = endpoint->designatedGroupLeader();
    if (leader && leader->uid == decodedUID) return endpoint;
  }
  return nullptr;
}
