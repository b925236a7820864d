#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/assistanthost/sim/simulated_security_service.h"
#include "platform/deviceattributes/sim/simulated_device_attributes.h"
#include "platform/medialibrary/medialibrary.h"
#include "platform/mediaremote/sim/simulated_media_remote.h"
#include "platform/networkmonitor/sim/simulated_network.h"
#include "platform/runtime/base64.h"
#include "platform/store/sim/simulated_radio_availability.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "plugins/assistant-media/QDAssistantMediaObjects.h"
#include "plugins/assistant-media/availability.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/tests/facilities.h"

// The short names the tests use.
namespace ml = platform::medialibrary;
namespace mr = platform::mediaremote;
namespace field = platform::mediaremote::QueueField;
namespace code = platform::assistanthost::ErrorCode;
using platform::Value;
using platform::assistanthost::HostObject;

// A host media object of class `cls` named by `url` (no identifier when it is empty).
inline assistanthost::HostObject mediaObject(const char* cls, const std::string& url) {
  auto object = QDAssistantMakeMediaObject(cls);
  if (!url.empty()) object.setProperty(QDAssistantMediaProperty::kIdentifier, platform::Value(url));
  return object;
}

// The same with songs named by `itemURLs` as its items (an empty list when there are none).
inline assistanthost::HostObject mediaCollection(const char* cls, const std::string& url,
                                                 const std::vector<std::string>& itemURLs) {
  auto collection = mediaObject(cls, url);
  platform::Value::Array items;
  for (const auto& itemURL : itemURLs) {
    items.push_back(platform::Value(mediaObject(QDAssistantMediaClass::kSong, itemURL).dictionary()));
  }
  collection.setProperty(QDAssistantMediaProperty::kItems, platform::Value(items));
  return collection;
}

// Collects the replies a handler gives.
struct ReplyRecorder {
  std::shared_ptr<std::vector<platform::Value>> replies = std::make_shared<std::vector<platform::Value>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  assistanthost::ReplyCompletion completion() {
    return [r = replies, m = mutex](const platform::Value& v) {
      std::lock_guard lock(*m);
      r->push_back(v);
    };
  }
  size_t count() const {
    std::lock_guard lock(*mutex);
    return replies->size();
  }
  platform::Value last() const {
    std::lock_guard lock(*mutex);
    return replies->empty() ? platform::Value() : replies->back();
  }
};

// The plug-in's world for a test: virtual time, the host's security service, the
// media-remote service with the watch's companion link and routes, the store network and
// the device attributes, all simulated, and the log.
class AssistantTest : public ::testing::Test {
 protected:
  AssistantTest() { QDAssistantResetBackgroundDiscoveryForTesting(); }
  ~AssistantTest() override {
    env.runUntilIdle();
    QDAssistantResetBackgroundDiscoveryForTesting();
  }

  using Endpoint = platform::mediaremote::Endpoint;
  using OutputDevice = platform::mediaremote::OutputDevice;

  static std::string hashed(const std::string& uid) {
    return platform::base64Encode(platform::assistanthost::sim::SimulatedSecurityService::hashOf(uid));
  }
  static std::vector<std::string> hashed(const std::vector<std::string>& uids) {
    std::vector<std::string> out;
    for (const auto& u : uids) out.push_back(hashed(u));
    return out;
  }

  static platform::mediaremote::OutputDeviceRef device(const std::string& uid, bool leader = false) {
    auto d = std::make_shared<OutputDevice>();
    d->uid = uid;
    d->name = uid;
    d->isGroupLeader = leader;
    d->isRemoteControllable = true;
    d->canUseMusicSubscriptionService = true;
    return d;
  }
  // A remote endpoint reached through an external device whose origin is `originID`.
  static Endpoint remoteEndpoint(const std::string& id, std::vector<platform::mediaremote::OutputDeviceRef> devices,
                                 uint32_t originID) {
    Endpoint e;
    e.uniqueIdentifier = id;
    e.localizedName = id;
    e.outputDevices = std::move(devices);
    if (!e.outputDevices.empty()) e.designatedGroupLeaderUID = e.outputDevices.front()->uid;
    auto external = std::make_shared<platform::mediaremote::ExternalDevice>();
    external->identifier = id + "-pipe";
    external->customOrigin = platform::mediaremote::sim::SimulatedMediaRemote::makeOrigin(originID, id);
    e.externalDevice = external;
    return e;
  }
  // The watch's own endpoint, with its local device named `uid`.
  void setLocalDevice(const std::string& uid, const std::string& pairingIdentity) {
    auto d = std::make_shared<OutputDevice>(*device(uid));
    d->isLocalDevice = true;
    Endpoint local;
    local.uniqueIdentifier = "LOCAL-ENDPOINT";
    local.localizedName = "Watch";
    local.outputDevices = {d};
    local.designatedGroupLeaderUID = uid;
    remote.setLocalEndpoint(local);
    remote.setLocalPairingIdentity(pairingIdentity);
  }

  static platform::mediaremote::OriginRef phoneOrigin() {
    return platform::mediaremote::sim::SimulatedMediaRemote::makeOrigin(0x434D504E, "Phone");
  }
  // The phone is connected and its origin is available.
  void connectPhone() {
    remote.setCompanionConnected(true);
    remote.setAvailableOrigins({remote.localOrigin(), phoneOrigin()});
  }
  static const platform::Value* option(const platform::Value::Dictionary& options, const char* key) {
    auto it = options.find(platform::Value(key));
    return it == options.end() ? nullptr : &it->second;
  }

  static std::string replyClass(const platform::Value& reply) { return QDAssistantReplyClassName(reply); }
  static std::optional<int64_t> errorCode(const platform::Value& reply) {
    const platform::Value* c = reply.get("properties") ? reply.get("properties")->get("errorCode") : nullptr;
    return c ? c->asInt64() : std::nullopt;
  }
  // The record of the last queue the sender delivered.
  std::shared_ptr<platform::mediaremote::SystemAppPlaybackQueue> lastRecord() {
    std::shared_ptr<platform::mediaremote::SystemAppPlaybackQueue> last;
    for (const auto& sent : remote.sentCommands()) {
      if (sent.command != 122) continue;
      const platform::Value* data = option(sent.options, platform::mediaremote::OptionKey::kSystemAppPlaybackQueueData);
      if (data && data->asData()) last = platform::mediaremote::SystemAppPlaybackQueue::fromExternalRepresentation(*data->asData());
    }
    return last;
  }

  // Runs `command` to its end, `advance` seconds of virtual time first where it waits on a
  // timer, and gives its one reply; any other number of replies fails the test.
  platform::Value run(assistanthost::Command& command, double advance = 0) {
    ReplyRecorder replies;
    command.performWithCompletion(replies.completion());
    if (advance > 0) env.advance(advance);
    env.runUntilIdle();
    EXPECT_EQ(replies.count(), 1u);
    return replies.last();
  }
  static platform::Value prop(const platform::Value& reply, const char* name) {
    const platform::Value* properties = reply.get("properties");
    const platform::Value* v = properties ? properties->get(name) : nullptr;
    return v ? *v : platform::Value();
  }

  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  platform::assistanthost::sim::SimulatedSecurityService security;
  platform::mediaremote::sim::SimulatedMediaRemote remote;
  platform::networkmonitor::sim::SimulatedNetwork network;
  platform::store::sim::SimulatedRadioAvailability radioAvailability;
  platform::deviceattributes::sim::SimulatedDeviceAttributes attributes;
};
