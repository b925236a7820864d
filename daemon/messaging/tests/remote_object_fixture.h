/*
 * Provides the bench the remote object tests share: a simulated phone, a client queue, a recording
 * delegate and an endpoint class with handlers of several kinds. Delegate calls and handlers
 * append short strings to one EventLog, so a test can check both what happened and in which order.
 * The usual path is to pair the phone, make an endpoint, open it with setDisconnected(false) and
 * drain env before reading results. TearDown invalidates the endpoints made through makeEndpoint;
 * one created in another way has to be invalidated by its test.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/messaging/VKRemoteObject.h"
#include "platform/mxr/sim/phone.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"

namespace remote_object_testing {

// One ordered list of what reached the client queue: delegate calls and handlers.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so iterators into it stay valid while more events arrive. Two calls give two
  // separate vectors, so positions can be compared only within one result.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Matches the whole string: "obs:available" does not count as "available".
  size_t count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Serves as the delegate or as a connectivity observer. The prefix goes in front of each event, so
// several recorders can share a log and still be told apart: prefix "obs:" turns "available" into
// "obs:available".
class RecordingDelegate : public VKRemoteObjectDelegate {
 public:
  explicit RecordingDelegate(std::shared_ptr<EventLog> log, std::string prefix = "")
      : log_(std::move(log)), prefix_(std::move(prefix)) {}

  bool implements_remoteObjectMXRServiceAvailable_withMXRDevice() const override { return true; }
  void remoteObjectMXRServiceAvailable_withMXRDevice(const VKRemoteObjectRef&,
                                                     const VKImmutableMXRDeviceRef& device) override {
    lastAvailableDevice = device;
    log_->add(prefix_ + "available");
  }
  bool implements_remoteObjectMXRServiceUnavailable() const override { return true; }
  void remoteObjectMXRServiceUnavailable(const VKRemoteObjectRef&) override { log_->add(prefix_ + "unavailable"); }
  void remoteObject_isNearby(const VKRemoteObjectRef&, bool nearby) override {
    log_->add(prefix_ + "nearby:" + (nearby ? "YES" : "NO"));
  }
  void remoteObject_isConnected(const VKRemoteObjectRef&, bool connected) override {
    log_->add(prefix_ + "connected:" + (connected ? "YES" : "NO"));
  }
  void remoteObject_defaultPairedDeviceDidChange(const VKRemoteObjectRef&,
                                                 const VKImmutableMXRDeviceRef& device) override {
    // The hook runs before the event is logged, so a test can sample state at the moment of the
    // callback. It is empty unless a test sets it, and calling an empty std::function would throw.
    if (onDefaultPairedDeviceDidChange) onDefaultPairedDeviceDidChange();
    // A null device means there is no default paired device any more, and is logged as
    // "dpdChanged:none".
    log_->add(prefix_ + "dpdChanged:" + (device ? device->nsuuid().string() : "none"));
  }
  void remoteObjectDevicesChanged(const VKRemoteObjectRef&) override { log_->add(prefix_ + "devicesChanged"); }
  void remoteObjectAllowedTrafficClassifiersDidReset(const VKRemoteObjectRef&) override {
    log_->add(prefix_ + "trafficClassifiersReset");
  }
  VKRemoteObjectTrafficClassesRef remoteObjectNeedsTrafficClasses_withMXRDevice(
      const VKRemoteObjectRef&, const VKImmutableMXRDeviceRef&) override {
    log_->add(prefix_ + "needsTrafficClasses");
    return trafficClasses;
  }

  // The answer to needsTrafficClasses. It is null until a test sets it, so by default the delegate
  // offers no classes.
  VKRemoteObjectTrafficClassesRef trafficClasses;
  VKImmutableMXRDeviceRef lastAvailableDevice;
  std::function<void()> onDefaultPairedDeviceDidChange;

 private:
  std::shared_ptr<EventLog> log_;
  std::string prefix_;
};

// A service class with one handler of each kind.
class TestEndpoint : public VKRemoteObject {
 public:
  static constexpr uint16_t kConnectedRequestType = 3;
  static constexpr uint16_t kAlwaysRequestType = 4;
  static constexpr uint16_t kPairedType = 5;         // request and response handlers
  static constexpr uint16_t kUntypedResponseType = 6;  // responses matched, no handler

  TestEndpoint(std::string name, bool alwaysConnected, platform::DispatchQueueRef queue,
               const std::shared_ptr<VKRemoteObjectDelegate>& delegate, std::shared_ptr<EventLog> log,
               bool validSenderRequired)
      : VKRemoteObject(std::move(name), alwaysConnected, std::move(queue), delegate),
        log_(std::move(log)),
        validSenderRequired_(validSenderRequired) {}

  bool messagesShouldHaveValidSender() const override { return validSenderRequired_; }
  std::string className() const override { return "TestEndpoint"; }

  // The handlers record their own name with the payload, so a connected request carrying "1"
  // appears as "connectedHandler:1".
  void handleConnected(const VKRemoteObjectMessageRef& m) { record("connectedHandler", m); }
  void handleAlways(const VKRemoteObjectMessageRef& m) { record("alwaysHandler", m); }
  void handleRequest(const VKRemoteObjectMessageRef& m) {
    lastRequest = m;
    record("requestHandler", m);
  }
  void handleResponse(const VKRemoteObjectMessageRef& m) { record("responseHandler", m); }

  VKRemoteObjectMessageRef lastRequest;

 protected:
  void registerProtobufHandlers() override {
    setConnectedProtobufAction_forIncomingRequestsOfType(
        VKSelector::of(&TestEndpoint::handleConnected, "handleConnected:"), kConnectedRequestType);
    setAlwaysProtobufAction_forIncomingRequestsOfType(VKSelector::of(&TestEndpoint::handleAlways, "handleAlways:"),
                                                      kAlwaysRequestType);
    // kPairedType is registered twice, once for requests and once for responses. The two entries
    // are separate, so neither replaces the other.
    setConnectedProtobufAction_forIncomingRequestsOfType(
        VKSelector::of(&TestEndpoint::handleRequest, "handleRequest:"), kPairedType);
    setConnectedProtobufAction_forIncomingResponsesOfType(
        VKSelector::of(&TestEndpoint::handleResponse, "handleResponse:"), kPairedType);
    // An empty selector registers the type without a handler. Such a response still reaches the
    // block of the send it answers, and the lookup logs that no selector was found.
    setConnectedProtobufAction_forIncomingResponsesOfType(VKSelector{}, kUntypedResponseType);
  }

 private:
  void record(const std::string& what, const VKRemoteObjectMessageRef& m) {
    log_->add(what + ":" + platform::stringFromData(m->protobuf()->data()));
  }
  std::shared_ptr<EventLog> log_;
  bool validSenderRequired_;
};

// Builds a device that meets the conditions for availability: default, active, nearby and
// connected, with pairing version 7 and compatibility 1 to 7. Each call draws a new UUID, so
// adding the results of two calls gives two devices; to change a device already added, use
// updateDevice.
inline platform::mxr::DeviceFacts phoneFacts() {
  platform::mxr::DeviceFacts facts;
  facts.uuid = platform::UUID::random();
  facts.name = "Phone";
  facts.productBuildVersion = "21A100";
  facts.uniqueIDOverride = "override-" + facts.uuid.string();
  facts.isDefaultPairedDevice = true;
  facts.isActive = true;
  facts.pairingProtocolVersion = 7;
  facts.minCompatibilityVersion = 1;
  facts.maxCompatibilityVersion = 7;
  facts.nearby = true;
  facts.connected = true;
  return facts;
}

inline const char* kService = "com.orvix.test.service";

class RemoteObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    phone = platform::mxr::sim::Phone::create();
    clientQueue = platform::DispatchQueue::create("test.client");
    events = std::make_shared<EventLog>();
    // Takes a share of the log, so events must be created first. Replacing events later would
    // leave the delegate writing to the old log.
    delegate = std::make_shared<RecordingDelegate>(events);
  }
  void TearDown() override {
    for (auto& e : endpoints) {
      if (e) e->invalidate();
    }
    // Lets the invalidation finish and its completions run while the endpoints are still held. The
    // second drain below runs whatever releasing them has queued.
    env.runUntilIdle();
    endpoints.clear();
    env.runUntilIdle();
  }

  // The endpoint comes back closed, and its creation may still have work queued until env is
  // drained. The fixture keeps a reference, so it lives until TearDown even if the test drops its
  // own.
  std::shared_ptr<TestEndpoint> makeEndpoint(bool alwaysConnected = false, bool validSender = false,
                                             const std::string& name = kService) {
    auto endpoint = VKRemoteObject::create<TestEndpoint>(name, alwaysConnected, clientQueue, delegate, events,
                                                         validSender);
    endpoints.push_back(endpoint);
    return endpoint;
  }

  // A phone with an account and a default paired device; returns its UUID.
  platform::UUID pairPhone(platform::mxr::DeviceFacts facts = phoneFacts()) {
    phone->setAccounts({platform::mxr::Account{"account-1", "user@example.invalid", true}});
    return phone->addDevice(std::move(facts));
  }

  // The phone is paired before the endpoint opens, so one drain is enough to reach availability.
  // The opening events are then already in the log; clear it before checking exact events.
  std::shared_ptr<TestEndpoint> openAvailableEndpoint(bool alwaysConnected = false) {
    pairPhoneIfNeeded();
    auto endpoint = makeEndpoint(alwaysConnected);
    endpoint->setDisconnected(false);
    env.runUntilIdle();
    return endpoint;
  }

  void pairPhoneIfNeeded() {
    if (!phoneUUID) phoneUUID = pairPhone();
  }

  // Declared first and so destroyed last: the phone, the queue and the endpoints go away while the
  // environment still exists.
  platform::testing::TaskEnvironment env;
  platform::testing::LogCapture logs;
  std::shared_ptr<platform::mxr::sim::Phone> phone;
  platform::DispatchQueueRef clientQueue;
  std::shared_ptr<EventLog> events;
  std::shared_ptr<RecordingDelegate> delegate;
  std::vector<std::shared_ptr<TestEndpoint>> endpoints;
  // Set by pairPhoneIfNeeded, not by pairPhone. A test that calls pairPhone itself must keep the
  // returned UUID, and calling openAvailableEndpoint after that would add a second default device.
  std::optional<platform::UUID> phoneUUID;
};

}  // namespace remote_object_testing
