/*
 * Runs the output-group and volume commands: hashed route identifiers are decoded to device UIDs,
 * the media remote is called with them, and the outcome becomes a reply. When decoding does not
 * give what a command needs, it answers a failed reply before calling the remote. The group
 * commands share one body in which kind() picks the call and the response class. Setting a volume
 * may start many remote calls, so a dispatch group holds the reply until they have ended, while
 * reading a volume works on exactly one device.
 */
#include "plugins/assistant-media/groups.h"

#include <algorithm>
#include <mutex>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/mediaremote/mediaremote.h"
#include "plugins/assistant-media/fields.h"
#include "plugins/assistant-media/routes.h"

using platform::DispatchQueue;
using platform::ErrorRef;
using platform::Value;
using platform::mediaremote::EndpointRef;
using platform::mediaremote::MediaRemote;
namespace host = platform::assistanthost;

namespace {

const auto& log() { return QDAssistantLog(); }

// Wraps the completion so that the code below can call reply without checking it; an empty
// completion makes the call do nothing.
assistanthost::ReplyCompletion orNothing(assistanthost::ReplyCompletion completion) {
  return [completion = std::move(completion)](const Value& reply) {
    if (completion) completion(reply);
  };
}

}  // namespace

void QDAssistantOutputGroupCommand::performWithCompletion(assistanthost::ReplyCompletion completion) {
  auto reply = orNothing(std::move(completion));
  const auto& routes = hashedRouteUIDs();
  const bool localGroup = hashedGroupIdentifier_ == kQDAssistantLocalDeviceHashedUID;
  const bool contains = std::find(routes.begin(), routes.end(), hashedGroupIdentifier_) != routes.end();
  // True when the group's own identifier is also one of the routes, in which case it must stay
  // among the targets after decoding.
  const bool groupIsTarget = !localGroup && contains;
  std::vector<std::string> toDecode;
  // The group is decoded in the same call as the routes. The local device's fixed identifier is
  // not added, and groupUID stays empty for the local group.
  if (!localGroup) toDecode.push_back(hashedGroupIdentifier_);
  toDecode.insert(toDecode.end(), routes.begin(), routes.end());

  auto decoded = QDAssistantDecodeHashedRouteUIDs(toDecode);
  std::optional<std::string> groupUID;
  if (decoded && !localGroup) {
    for (const auto& [uid, hashedUID] : *decoded) {
      if (hashedUID == hashedGroupIdentifier_) {
        groupUID = uid;
        break;
      }
    }
    // A group added just for decoding must not become a target. With group G and routes A and B,
    // three entries decode, G is erased and two remain, matching the two routes; with routes G and
    // A, nothing is erased and the two entries match as well.
    if (!groupIsTarget && groupUID) decoded->erase(*groupUID);
  }
  // Each route needs its own decoded entry, or nothing is sent to the remote: one route that does
  // not decode, or the same route listed twice, makes the counts differ and fails the whole
  // command.
  if (!decoded || decoded->size() != routes.size()) {
    log()->logError(
        "Decoding error. Hashed group ID = %@, Hashed route UIDs = %@, devicesToDecode = %@, "
        "devicesContainsGroupLeader = %{BOOL}u, contains = %{BOOL}u",
        hashedGroupIdentifier_, QDAssistantDescribeList(routes), QDAssistantDescribeList(toDecode), groupIsTarget,
        contains);
    reply(QDAssistantFailedReply());
    return;
  }
  const auto targets = QDAssistantDecodedUIDs(*decoded);
  const char* responseClass = host::ClassName::kMoveOutputGroupResponse;
  if (kind() == Kind::Add) responseClass = host::ClassName::kAddOutputDevicesToGroupResponse;
  if (kind() == Kind::Remove) responseClass = host::ClassName::kRemoveOutputDevicesFromGroupResponse;
  // The reply and the class name are captured by value because the remote may answer after this
  // method has returned.
  auto answer = [reply, responseClass](const ErrorRef& error) {
    if (error) {
      reply(QDAssistantFailedReply());
      return;
    }
    assistanthost::HostObject response(responseClass, host::Group::kMedia);
    response.setProperty(host::Property::kRouteResponse, Value(host::Outcome::kSuccess));
    reply(QDAssistantReplyValue(response));
  };
  auto remote = facilities_.mediaRemote;
  switch (kind()) {
    case Kind::Move: remote->moveOutputGroupToDevices(groupUID, targets, DispatchQueue::main(), answer); break;
    case Kind::Add: remote->addOutputDevicesToGroup(groupUID, targets, DispatchQueue::main(), answer); break;
    case Kind::Remove: remote->removeOutputDevicesFromGroup(groupUID, targets, DispatchQueue::main(), answer); break;
  }
}

void QDAssistantSetVolumeLevel::performWithCompletion(assistanthost::ReplyCompletion completion) {
  auto reply = orNothing(std::move(completion));
  const auto decoded = QDAssistantDecodeHashedRouteUIDs(hashedRouteUIDs());
  // Unlike the group commands, a partly decoded list is accepted here: only a failed decoding or
  // an empty result stops the command.
  if (!decoded || decoded->empty()) {
    reply(QDAssistantFailedReply());
    return;
  }
  // Shared with callbacks that can outlive this method. Once a volume has been set, succeeded
  // stays true, so one success among several failures still gives a succeeded reply.
  struct State {
    std::mutex mutex;
    bool succeeded = false;
  };
  auto state = std::make_shared<State>();
  auto group = platform::DispatchGroup::create();
  const auto identity = QDAssistantGetLocalPairingIdentity(facilities_);
  const auto uids = QDAssistantDecodedUIDs(*decoded);
  // The local device may be asked for by its pairing identity instead of the UID its endpoint
  // lists; this flag decides which of the two serves as its key in the loop.
  const bool identityRequested = identity && decoded->count(*identity);
  auto remote = facilities_.mediaRemote;
  const float value = volumeValue_;

  // Each enter is paired with the leave at the end of the callback, on the error path too; a
  // missing leave would hold back the reply for good.
  auto setVolume = [remote, group, state](const EndpointRef& endpoint, const std::string& key, float volume) {
    group->enter();
    remote->endpointSetVolume(endpoint, key, volume, DispatchQueue::main(),
                              [endpoint, group, state, volume](const ErrorRef& error) {
                                if (error) {
                                  log()->logError("new volume: %f error: %{public}@", volume, error);
                                } else {
                                  log()->logDefault("new volume: %f", volume);
                                  std::lock_guard lock(state->mutex);
                                  state->succeeded = true;
                                }
                                group->leave();
                              });
  };
  auto stepVolume = [remote, group, setVolume](const EndpointRef& endpoint, const std::string& key, float by,
                                               bool increase) {
    group->enter();
    remote->endpointGetVolume(endpoint, key, DispatchQueue::main(),
                              [=](float current, const ErrorRef& error) {
                                if (error) {
                                  log()->logError("volume: %f error: %{public}@", current, error);
                                } else {
                                  log()->logDefault("volume: %f", current);
                                  // Steps are held within 0 to 1: 0.9 up by 0.25 gives 1, 0.1 down
                                  // by 0.25 gives 0, and 0.5 down by 0.25 gives 0.25.
                                  const float next = increase ? std::min(current + by, 1.0f)
                                                              : (current - by > 0 ? current - by : 0.0f);
                                  // setVolume enters the group before this callback leaves it, so
                                  // the count cannot fall to zero between the reading and the
                                  // write, and the reply waits for both.
                                  setVolume(endpoint, key, next);
                                }
                                group->leave();
                              });
  };

  namespace action = host::VolumeAction;
  for (const auto& endpoint :
       QDAssistantCopyEndpointsMatchingUIDs(facilities_, uids, kQDAssistantEndpointFeaturesRemoteControl)) {
    // The local endpoint has no device pipe to connect; everything else is connected first.
    if (!endpoint->isLocalEndpoint) QDAssistantConnectToEndpoint(facilities_, endpoint);
    log()->logDefault("setVolumeForEndpoint volume: %f endpoint %{public}@", value, endpoint);
    for (const auto& device : endpoint->outputDevices) {
      if (!device) continue;
      const std::string key = identityRequested && device->isLocalDevice ? *identity : device->uid;
      if (!decoded->count(key)) continue;
      if (actionType_ == action::kSet) {
        log()->logDefault("SET volume: %f for outputDeviceUID %{public}@", value, key);
        setVolume(endpoint, key, value);
      } else if (actionType_ == action::kIncrease) {
        log()->logDefault("INCREASE volume by: %f for outputDeviceUID %{public}@", value, key);
        stepVolume(endpoint, key, value, true);
      } else if (actionType_ == action::kDecrease) {
        log()->logDefault("DECREASE volume by: %f for outputDeviceUID %{public}@", value, key);
        stepVolume(endpoint, key, value, false);
      }
      // Any other action sets nothing, and the result stays failed.
    }
  }
  // Registered after the loop, when the first call for each device has already entered the group.
  // If no device matched, nothing has entered and the reply goes out as failed.
  group->notify(DispatchQueue::main(), [state, reply] {
    bool succeeded;
    {
      std::lock_guard lock(state->mutex);
      succeeded = state->succeeded;
    }
    reply(succeeded ? QDAssistantSucceededReply() : QDAssistantFailedReply());
  });
}

void QDAssistantGetVolumeLevel::performWithCompletion(assistanthost::ReplyCompletion completion) {
  auto reply = orNothing(std::move(completion));
  const auto decoded = QDAssistantDecodeHashedRouteUIDs(hashedRouteUIDs());
  // The response carries a single volume, so zero or several decoded devices fail.
  if (!decoded || decoded->size() != 1) {
    reply(QDAssistantFailedReply());
    return;
  }
  auto remote = facilities_.mediaRemote;
  // The search answers on a global queue, while the volume reading that follows answers on the
  // main queue, so a failed reply can come from either.
  remote->searchEndpointForOutputDeviceUID(
      decoded->begin()->first, kQDAssistantEndpointFeaturesRemoteControl, 5.0, DispatchQueue::global(0),
      [facilities = facilities_, remote, reply](
          const EndpointRef& endpoint, const platform::mediaremote::OutputDeviceRef& device, const ErrorRef& error) {
        if (error || !endpoint || !device) {
          reply(QDAssistantFailedReply());
          return;
        }
        if (!endpoint->isLocalEndpoint) QDAssistantConnectToEndpoint(facilities, endpoint);
        remote->endpointGetVolume(endpoint, device->uid, DispatchQueue::main(),
                                  [reply](float volume, const ErrorRef& readError) {
                                    if (readError) {
                                      reply(QDAssistantFailedReply());
                                      return;
                                    }
                                    assistanthost::HostObject response(host::ClassName::kVolumeResponse,
                                                                       host::Group::kMedia);
                                    response.setProperty(host::Property::kVolumeValue, Value(volume));
                                    reply(QDAssistantReplyValue(response));
                                  });
      });
}

// A value that does not fit hashedGroupIdentifier answers false at once; only other field names go
// on to the base setter.
bool QDAssistantOutputGroupCommand::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<assistanthost::Command>(
      *this, field, value, QDAssistantFieldNamed("hashedGroupIdentifier", hashedGroupIdentifier_));
}

// volumeValue goes through the float reader, so a bool is refused and the earlier value stays.
bool QDAssistantSetVolumeLevel::setValue_forField(std::string_view field, const platform::Value& value) {
  return QDAssistantSetFieldOr<assistanthost::Command>(*this, field, value,
                                                       QDAssistantFieldNamed("actionType", actionType_),
                                                       QDAssistantFieldNamed("volumeValue", volumeValue_));
}
