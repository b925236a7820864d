/*
 * Decides where playback can happen and runs a timed background search for endpoints. The
 * streaming check combines the device attribute, the network and the companion link into one of
 * the availability values. The radio check starts from that result and asks the radio controller
 * only when the answer was kPlayOnWatch, waiting for a fetch if nothing is cached. Background
 * discovery keeps one process-wide state behind a mutex; a start turns its two sessions on, and a
 * stop or the time-out turns them off.
 */
#include "plugins/assistant-media/availability.h"

#include <mutex>

#include "platform/deviceattributes/deviceattributes.h"
#include "platform/dispatch/queue.h"
#include "platform/mediaremote/mediaremote.h"
#include "platform/networkmonitor/network_observer.h"
#include "platform/store/radio_availability.h"
#include "platform/time/clock.h"
#include "plugins/assistant-media/handoff.h"
#include "plugins/assistant-media/host.h"
#include "plugins/assistant-media/routes.h"

using platform::DispatchQueue;
using platform::ErrorRef;
namespace availability = QDAssistantAvailability;

namespace {
// Both durations are in seconds. This one bounds how long the radio check may block its caller.
constexpr double kRadioFetchWait = 5.0;
constexpr double kBackgroundDiscoveryDuration = 10.0;
const auto& log() { return QDAssistantLog(); }
}  // namespace

// A missing attribute service, a missing answer and an answer that is not a boolean all read as
// false.
bool QDAssistantDeviceSupportsStreaming(const QDAssistantFacilities& facilities) {
  auto attributes = facilities.deviceAttributes;
  if (!attributes) return false;
  auto answer = attributes->copyAnswer(kQDAssistantStreamingCapabilityAttribute);
  return answer && answer->asBool().value_or(false);
}

// Wireless LAN is enough by itself. A cellular type also needs music streaming over cellular to be
// allowed, and without an observer the network counts as absent.
bool QDAssistantIsWiFiOrCellularDataAvailable(const QDAssistantFacilities& facilities) {
  auto observer = facilities.networkObserver;
  if (!observer) return false;
  const int32_t type = observer->networkType();
  if (type == platform::networkmonitor::NetworkType::kWirelessLAN) return true;
  return observer->isCellularNetworkType(type) && observer->isMusicCellularStreamingAllowed();
}

// The companion is asked about only when the watch cannot play by itself. A device that can stream
// but has no network gives 3 with a connected companion and 2 without one. A device that cannot
// stream gives the same two answers, and its network is never looked at.
int64_t QDAssistantStreamingGetAvailability(const QDAssistantFacilities& facilities) {
  if (QDAssistantDeviceSupportsStreaming(facilities)) {
    log()->logDefault("Device supports streaming");
    if (QDAssistantIsWiFiOrCellularDataAvailable(facilities)) {
      log()->logDefault("Network connection is available");
      return availability::kPlayOnWatch;
    }
    log()->logDefault("No network connection available");
    if (QDAssistantWatchIsConnectedToCompanion(facilities)) {
      log()->logDefault("Tickos: Will send request to companion");
      return availability::kPlayThroughCompanion;
    }
    log()->logDefault("Tickos: Will ask for companion");
    return availability::kCompanionNotConnected;
  }
  log()->logDefault("Device does not support streaming");
  if (QDAssistantWatchIsConnectedToCompanion(facilities)) {
    log()->logDefault("Tickos: Will direct playback to the companion");
    return availability::kPlayThroughCompanion;
  }
  log()->logDefault("Tickos: Will ask for companion");
  return availability::kCompanionNotConnected;
}

// May block the calling thread for up to kRadioFetchWait when the controller has no loaded answer.
// Values other than kPlayOnWatch are returned unchanged, since radio on the watch needs streaming
// on the watch first.
int64_t QDAssistantRadioGetAvailability(const QDAssistantFacilities& facilities) {
  int64_t value = QDAssistantStreamingGetAvailability(facilities);
  if (value != availability::kPlayOnWatch) {
    log()->logDefault("Radio availability: %ld", static_cast<long>(value));
    return value;
  }
  // Kept on its slot: the store makes a fresh controller per question, not one per process.
  auto controller = platform::store::RadioAvailabilityController::create();
  if (!controller) {
    // Without the radio service nobody can say radio is there.
    value = availability::kRadioNotAvailable;
  } else if (controller->hasLoadedRadioAvailability()) {
    const bool available = controller->isRadioAvailable();
    log()->logDefault("Using cached availability: %s", available ? "YES" : "NO");
    return available ? availability::kPlayOnWatch : availability::kRadioNotAvailable;
  } else {
    // The callback holds its own copy of the handoff, because the reply can arrive after the wait
    // has ended and this function has returned.
    auto handoff = QDAssistantHandoff<bool>::create();
    controller->fetchRadioAvailability(platform::DispatchQueue::global(0), [handoff](bool available, const ErrorRef& error) {
      // An error is only logged; the boolean that came with it is still the answer handed over.
      if (error) log()->logError("Error fetching radio availability: %{public}@", error);
      log()->logDefault("Using fetched availability: %s", available ? "YES" : "NO");
      handoff->offer(available);
    });
    // The condition tests whether a reply came in time, not what it said. A reply of false gives
    // kRadioNotAvailable, while no reply leaves value at the kPlayOnWatch set by the streaming
    // check.
    if (auto available = handoff->wait(kRadioFetchWait)) {
      value = *available ? availability::kPlayOnWatch : availability::kRadioNotAvailable;
    } else {
      log()->logError("Timed out waiting for radio availability after %f seconds.", kRadioFetchWait);
    }
  }
  log()->logDefault("Radio availability: %ld", static_cast<long>(value));
  return value;
}

// Both bits must be set: a mask of 7 passes, while 2 leaves only bit 1 after masking and fails.
bool QDAssistantBrasqSubscriptionEligible(uint64_t capabilityMask) { return (capabilityMask & 3u) == 3u; }

// The group is created on the first call and every later call returns the same one, so work
// entered by one caller can be waited for by another.
platform::DispatchGroupRef QDAssistantGetCommandGroup() {
  static const platform::DispatchGroupRef group = platform::DispatchGroup::create();
  return group;
}

namespace {

// Queued blocks capture this state through a shared pointer, so it outlives the slot being
// cleared.
struct BackgroundDiscovery {
  platform::DispatchQueueRef queue;
  platform::mediaremote::DiscoverySessionRef audio;
  platform::mediaremote::DiscoverySessionRef remoteControl;
  // The pending time-out; its flag is cleared when it is cancelled. Touched only on `queue`.
  std::shared_ptr<bool> timeout;

  // Keeps the two sessions in the same mode. A start passes 3; a stop and the time-out pass 0.
  void setModes(int32_t mode) const {
    audio->setDiscoveryMode(mode);
    remoteControl->setDiscoveryMode(mode);
  }
};

// Allocated once and never freed, like the slot below, so neither is destroyed at process exit
// while another thread may still use it.
std::mutex& discoveryMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<BackgroundDiscovery>& discoverySlot() {
  static auto* s = new std::shared_ptr<BackgroundDiscovery>();
  return *s;
}

// Made by the first start; a stop before any start has nothing to stop.
std::shared_ptr<BackgroundDiscovery> backgroundDiscovery(const QDAssistantFacilities* facilities) {
  // The lock covers both the check and the creation, so two first starts at once cannot make two
  // sets of sessions.
  std::lock_guard lock(discoveryMutex());
  auto& slot = discoverySlot();
  // Null facilities mean "look only". Once the slot is filled, the facilities of later starts are
  // not used; the sessions stay those of the first start.
  if (!slot && facilities) {
    auto state = std::make_shared<BackgroundDiscovery>();
    state->queue = DispatchQueue::create("com.orvix.Sonvara.assistant.discoverySession");
    auto remote = facilities->mediaRemote;
    state->audio = remote->createDiscoverySession(kQDAssistantEndpointFeaturesAudio, std::nullopt);
    state->remoteControl = remote->createDiscoverySession(kQDAssistantEndpointFeaturesRemoteControl, std::nullopt);
    slot = state;
  }
  return slot;
}

}  // namespace

// Each start replaces the pending time-out, so the ten seconds count from the latest one. With
// starts at 0 s and 6 s, the first timer fires at 10 s, finds its flag cleared and does nothing;
// the second ends discovery at about 16 s.
void QDAssistantStartBackgroundDiscovery(const QDAssistantFacilities& facilities) {
  auto state = backgroundDiscovery(&facilities);
  log()->logDefault("Background discovery: STARTED");
  state->setModes(3);
  state->queue->async([state] {
    if (state->timeout) *state->timeout = false;
    // A fresh flag per start lets the old timer be cancelled without touching the new one; the
    // delayed block itself is not withdrawn, it just returns early.
    auto live = std::make_shared<bool>(true);
    state->timeout = live;
    DispatchQueue::main()->after(platform::Clock::secondsToNanos(kBackgroundDiscoveryDuration), [state, live] {
      if (!*live) return;
      log()->logDefault("Background discovery: TIMED OUT");
      state->setModes(0);
    });
  });
}

void QDAssistantStopBackgroundDiscovery() {
  auto state = backgroundDiscovery(nullptr);
  if (!state) return;
  state->queue->async([state] {
    // No flag means no start has been handled since the last stop, so the sessions are left alone.
    if (!state->timeout) return;
    log()->logDefault("Background discovery: STOPPED");
    *state->timeout = false;
    state->setModes(0);
    state->timeout = nullptr;
  });
}

// Drops only the slot's reference; blocks already queued keep the old state and still run on it.
// The next start builds new sessions.
void QDAssistantResetBackgroundDiscoveryForTesting() {
  std::lock_guard lock(discoveryMutex());
  discoverySlot() = nullptr;
}
