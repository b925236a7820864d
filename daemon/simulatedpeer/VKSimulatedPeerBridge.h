#pragma once

// The simulated phone driven from outside the daemon: a control socket in the run
// directory whose operations play the phone on the in-process radio (platform/bluetooth
// sim::Air) and read what the messaging simulation (platform/mxr sim::Phone) recorded of
// the watch. Only the daemon's own user is heard. Made only when veskregistryd runs with
// --simulated-peer; without it neither the socket nor the messaging phone exists.
//
// Owned by its serial queue: every public operation but create() runs there, and every
// completion of the phones it adds comes back there. It never waits on a peer: each
// request ends by its answer or by its own timeout.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <memory>
#include <string>

#include "daemon/simulatedpeer/VKSimulatedPeerScripting.h"
#include "platform/bluetooth/sim/air.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/ipc.h"
#include "platform/mxr/sim/phone.h"
#include "platform/runtime/value.h"

class VKSimulatedPeerBridge : public std::enable_shared_from_this<VKSimulatedPeerBridge> {
 public:
  using Reply = std::function<void(platform::Value reply)>;
  // A notice to the requester before its answer (name, body); may be empty.
  using Notify = std::function<void(const std::string& name, platform::Value body)>;

  // Plays the phone on `air` and installs the messaging phone; `owner` is the only user
  // whose connections are heard.
  static std::shared_ptr<VKSimulatedPeerBridge> create(std::shared_ptr<platform::bluetooth::sim::Air> air,
                                                       uid_t owner);
  ~VKSimulatedPeerBridge();

  // Publishes the control socket (owner-only). False with the listener's error otherwise.
  bool listen(platform::ErrorRef* error);
  void cancel();
  std::string socketPath() const;

  // A connection accepted on the socket (or by a test's in-process service).
  void handleNewConnection(const platform::ipc::ServerConnectionRef& connection);
  // Asks the watch's pairing state (kState, kStatusCode of the protocol) and hands it to
  // the reply block on any queue, without waiting on the caller's.
  using WatchStateProvider = std::function<void(std::function<void(platform::Value::Dictionary)> reply)>;
  void setWatchStateProvider(WatchStateProvider provider);
  // The watch's state may have moved: waits for it look again. From any queue.
  void watchStateChanged();

  // Runs one operation; exactly one reply, on the queue.
  void perform(const std::string& operation, const platform::Value& body, Reply reply, Notify notify);

  const platform::DispatchQueueRef& queue() const { return queue_; }
  const std::shared_ptr<platform::mxr::sim::Phone>& messagingPhone() const { return messaging_; }

  struct Request;
  using RequestRef = std::shared_ptr<Request>;

 private:
  VKSimulatedPeerBridge(std::shared_ptr<platform::bluetooth::sim::Air> air, uid_t owner);

  using Operation = void (VKSimulatedPeerBridge::*)(const RequestRef& request);
  static const std::map<std::string, Operation>& operations();

  void addPhone(const RequestRef& request);
  void scan(const RequestRef& request);
  void connect(const RequestRef& request);
  void read(const RequestRef& request);
  void write(const RequestRef& request);
  void pairOOB(const RequestRef& request);
  void pairPasskey(const RequestRef& request);
  void dropLink(const RequestRef& request);
  void unpair(const RequestRef& request);
  void setRange(const RequestRef& request);
  void status(const RequestRef& request);
  void messagingReport(const RequestRef& request);
  void addDevice(const RequestRef& request);
  void updateDevice(const RequestRef& request);
  void setDefaultDevice(const RequestRef& request);
  void setLink(const RequestRef& request);
  void sendMessage(const RequestRef& request);
  void watchMessages(const RequestRef& request);
  void setAnswer(const RequestRef& request);
  void watchState(const RequestRef& request);

  // The messaging device a request names: kDevice, else the one Bluetooth phone's.
  std::optional<platform::UUID> deviceFor(const RequestRef& request);
  // The request's kService and kType; false (and the request failed) when missing.
  bool messageKind(const RequestRef& request, std::string* service, uint16_t* type);
  // Answers, with a rule's data, a request the watch sent of a kind with a rule.
  void watchRequested(const std::string& service, uint16_t type, const std::string& identifier);
  void pollMessages(const RequestRef& request, size_t since, const std::string& service,
                    std::optional<uint16_t> type);
  // One look at the watch's state for a waiting request; not there yet, it waits for word.
  void lookAtWatchState(const RequestRef& request);
  // The waiting request's own looks besides the word, the last one just before its end.
  void lookAtWatchStateLater(const RequestRef& request);

  platform::bluetooth::sim::RemotePhoneRef phoneFor(const RequestRef& request);
  // Listens as `phone` until the watch advertises (under the request's name, when it
  // gives one), then runs `heard` with the advertisement; the request fails when its
  // wait ends first. A zero wait checks once.
  void whenWatchHeard(const RequestRef& request, const platform::bluetooth::sim::RemotePhoneRef& phone,
                      double waitSeconds, std::function<void(const platform::Value::Dictionary&)> heard);
  // Connects `phone` to the watch unless it is connected, then runs `connected`.
  void whenConnected(const RequestRef& request, const platform::bluetooth::sim::RemotePhoneRef& phone,
                     std::function<void()> connected);
  void requestPairing(const RequestRef& request, const platform::bluetooth::sim::RemotePhoneRef& phone,
                      platform::bluetooth::sim::PairingScript script, platform::Value::Dictionary result);

  platform::DispatchQueueRef queue_;
  std::shared_ptr<platform::bluetooth::sim::Air> air_;
  std::shared_ptr<platform::mxr::sim::Phone> messaging_;
  uid_t owner_;
  std::shared_ptr<platform::ipc::Listener> listener_;
  std::map<platform::UUID, platform::bluetooth::sim::RemotePhoneRef> phones_;
  // The signal strength a phone had before it went out of range.
  std::map<platform::UUID, int32_t> rssiInRange_;
  WatchStateProvider watchStateProvider_;
  std::vector<RequestRef> watchStateWaits_;
  bool accountSet_ = false;
  // How the phone answers the watch's requests, by service and type: the response's bytes,
  // or nothing while held. Requests that came while held wait for their answer.
  std::map<std::pair<std::string, uint16_t>, std::optional<platform::Data>> answers_;
  std::map<std::pair<std::string, uint16_t>, std::vector<std::string>> unanswered_;
  // The paired-sync, passcode-prompt and paired-unlock simulations and their operations.
  std::unique_ptr<VKSimulatedPeerScripting> scripting_ = std::make_unique<VKSimulatedPeerScripting>();
};
