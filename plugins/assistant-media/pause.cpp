/*
 * Pauses a set of hashed routes by working through the endpoints that carry them. The routes are
 * decoded into a map, each endpoint that can be reached is asked for its device info, and the
 * answer decides between one pause command for a whole group and taking the wanted devices out of
 * it. Routes dealt with leave the shared map, and whatever is still there when the dispatch group
 * empties goes into one last removal call. Failures on the way are only remembered, so the caller
 * gets one reply at the end. Stopping does the same work through a pause handler of its own.
 */
#include "plugins/assistant-media/pause.h"

#include <mutex>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/mediaremote/mediaremote.h"
#include "plugins/assistant-media/routes.h"
#include "plugins/assistant-media/sending.h"

using platform::DispatchQueue;
using platform::ErrorRef;
using platform::Value;
using platform::mediaremote::EndpointRef;
using platform::mediaremote::MediaRemote;
using platform::mediaremote::OriginRef;

namespace {

const auto& log() { return QDAssistantLog(); }

// QoS identifiers of the global queues the answers come on.
constexpr long kUserInitiatedQueue = 2;
constexpr long kDefaultQueue = 0;

// Shared by the callbacks, because performWithCompletion returns without waiting for them.
// localFlag is true only if localIdentity has a value, which is what permits the dereference in
// handleDeviceInfo.
struct PauseRun {
  std::mutex mutex;
  QDAssistantDecodedRouteMap decoded;    // only read
  QDAssistantDecodedRouteMap remaining;  // under the mutex
  bool failed = false;                   // under the mutex
  bool localFlag = false;
  std::optional<std::string> localIdentity;
  Value::Dictionary options;
  platform::DispatchGroupRef group = platform::DispatchGroup::create();

  // The flag is never cleared, so a later success on another endpoint cannot hide an earlier
  // failure.
  void fail() {
    std::lock_guard lock(mutex);
    failed = true;
  }
};

// Runs while the caller still holds its own entry in the group. The enters made here therefore
// come before the count can reach zero and start the final step.
void handleDeviceInfo(const QDAssistantFacilities& facilities, const std::shared_ptr<PauseRun>& run,
                      const EndpointRef& endpoint, const std::optional<platform::mediaremote::DeviceInfo>& info) {
  // Members without a pairing identity are not counted. With no info at all the count stays 0, and
  // since keys is not empty further down, the subset branch is taken.
  std::vector<std::string> identities;
  if (info) {
    for (const auto& grouped : info->groupedDevices) {
      if (grouped.localReceiverPairingIdentity) identities.push_back(*grouped.localReceiverPairingIdentity);
    }
    if (info->localReceiverPairingIdentity) identities.push_back(*info->localReceiverPairingIdentity);
  }
  // Two parallel lists: keys holds the names used in the route map, deviceUIDs the names the
  // endpoint itself uses. They differ only for the local device when it was asked for by its
  // pairing identity.
  std::vector<std::string> keys;
  std::vector<std::string> deviceUIDs;
  {
    std::lock_guard lock(run->mutex);
    for (const auto& device : endpoint->outputDevices) {
      if (!device) continue;
      if (run->remaining.count(device->uid)) {
        keys.push_back(device->uid);
        deviceUIDs.push_back(device->uid);
      } else if (run->localFlag && device->isLocalDevice) {
        keys.push_back(*run->localIdentity);
        deviceUIDs.push_back(device->uid);
      }
    }
  }
  if (keys.empty()) return;
  auto removeKeys = [&] {
    std::lock_guard lock(run->mutex);
    for (const auto& k : keys) run->remaining.erase(k);
  };
  // The counts are compared, not the names: 3 wanted devices out of 3 identities get one pause
  // command, 2 out of 3 are taken out of the group instead.
  if (keys.size() == identities.size()) {
    log()->logDefault("Sending pause because we have the full group for endpoint: %{public}@", endpoint);
    auto hashedUID = run->decoded.find(keys.front());
    if (hashedUID != run->decoded.end()) {
      run->group->enter();
      QDAssistantSendBarebonesCommandToHashedRouteUIDs(facilities, QDAssistantCommand::kPause, run->options,
                                                       {hashedUID->second}, [run](const Value& reply) {
                                                         if (QDAssistantReplyClassName(reply) !=
                                                             platform::assistanthost::ClassName::kCommandSucceeded) {
                                                           run->fail();
                                                         }
                                                         run->group->leave();
                                                       });
    }
    // Erased as soon as the command is sent. A pause that fails later marks the run as failed but
    // is not followed by a removal.
    removeKeys();
    return;
  }
  log()->logDefault("Removing devices because we have a subset of the group for endpoint: %{public}@",
                    endpoint->localizedName);
  // If neither condition holds, the keys stay in remaining and the final step takes those devices
  // from their parent groups.
  auto leader = endpoint->designatedGroupLeader();
  if ((leader && leader->isGroupLeader) || endpoint->isLocalEndpoint) {
    run->group->enter();
    facilities.mediaRemote->endpointRemoveOutputDevices(
        endpoint, deviceUIDs, DispatchQueue::global(kDefaultQueue), [run](const ErrorRef& error) {
          if (error) {
            log()->logError("Failed to remove output devices from group: %{public}@", error);
            run->fail();
          }
          run->group->leave();
        });
    removeKeys();
  }
}

}  // namespace

void QDAssistantPausePlayback::performWithCompletion(assistanthost::ReplyCompletion completion) {
  auto reply = [completion = std::move(completion)](const Value& value) {
    if (completion) completion(value);
  };
  auto run = std::make_shared<PauseRun>();
  run->options[Value(platform::mediaremote::OptionKey::kContextID)] = Value(refId());
  auto decoded = QDAssistantDecodeHashedRouteUIDs(hashedRouteUIDs());
  if (!decoded || decoded->empty()) {
    log()->logError("Command failed because we were given 0 UIDs");
    reply(QDAssistantFailedReply());
    return;
  }
  // remaining shrinks as endpoints are dealt with, while decoded stays whole so that a UID can
  // still be turned into its hashed form.
  run->decoded = *decoded;
  run->remaining = *decoded;
  run->localIdentity = QDAssistantGetLocalPairingIdentity(facilities_);
  run->localFlag = run->localIdentity && run->remaining.count(*run->localIdentity);
  log()->logDefault("Discovering UIDs: %{public}@", QDAssistantDescribeMap(run->remaining));

  auto remote = facilities_.mediaRemote;
  for (const auto& endpoint : QDAssistantCopyEndpointsMatchingUIDs(facilities_, QDAssistantDecodedUIDs(*decoded),
                                                                   kQDAssistantEndpointFeaturesRemoteControl)) {
    OriginRef origin;
    if (endpoint->isLocalEndpoint) {
      origin = remote->localOrigin();
    } else {
      if (!QDAssistantConnectToEndpoint(facilities_, endpoint)) {
        log()->logError("Failed to connect to endpoint: %{public}@", endpoint);
        // The routes of this endpoint stay in remaining, so the final step still tries to remove
        // them, but the reply will be a failure either way.
        run->fail();
        continue;
      }
      origin = endpoint->externalDevice ? endpoint->externalDevice->customOrigin : nullptr;
      if (!origin) {
        log()->logError("Failed to get origin from endpoint: %{public}@", endpoint);
        run->fail();
        continue;
      }
    }
    run->group->enter();
    remote->getDeviceInfo(
        origin, DispatchQueue::global(kUserInitiatedQueue),
        [facilities = facilities_, run, endpoint](const std::optional<platform::mediaremote::DeviceInfo>& info) {
          handleDeviceInfo(facilities, run, endpoint, info);
          run->group->leave();
        });
  }
  // Registered after the loop, when the first requests have already entered the group. If no
  // endpoint matched, nothing entered it, and all routes go straight to the removal call.
  run->group->notify(DispatchQueue::global(kUserInitiatedQueue), [remote, run, reply] {
    std::vector<std::string> left;
    {
      std::lock_guard lock(run->mutex);
      left = QDAssistantDecodedUIDs(run->remaining);
    }
    auto finish = [run, reply] {
      bool failed;
      {
        // The removal callback may have set the flag just before, so it is read here and not when
        // the group empties.
        std::lock_guard lock(run->mutex);
        failed = run->failed;
      }
      reply(failed ? QDAssistantFailedReply() : QDAssistantSucceededReply());
    };
    if (left.empty()) {
      finish();
      return;
    }
    log()->logDefault("Removing output devices from their parent groups: %{public}@", QDAssistantDescribeList(left));
    remote->removeOutputDevicesFromParentGroups(left, DispatchQueue::global(kDefaultQueue),
                                                [run, finish](const ErrorRef& error) {
                                                  if (error) run->fail();
                                                  finish();
                                                });
  });
}

// Stop has no command of its own: routes and reference id are copied into a pause handler, whose
// reply is passed on unchanged.
void QDAssistantStopPlayback::performWithCompletion(assistanthost::ReplyCompletion completion) {
  auto pause = std::make_shared<QDAssistantPausePlayback>(facilities_);
  pause->setHashedRouteUIDs(hashedRouteUIDs());
  pause->setRefId(refId());
  // The pause handler lives until it has replied.
  pause->performWithCompletion([pause, completion = std::move(completion)](const Value& reply) {
    if (completion) completion(reply);
  });
}
