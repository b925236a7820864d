/*
 * Elects a single status code from the votes that live as resources of this manager. Adding or
 * dropping a vote leads to updateStatusCode, which gathers the numbers of the live votes, has
 * holdElectionWithVotes pick the one of highest rank and passes the outcome to setStatusCode,
 * which tells the delegate when the code has changed. Voting and electing belong on the election's
 * queue, while the look-up of the shared instance takes a mutex instead.
 */
#include "daemon/bluetooth/EPVeskRegistryStatusCodeElection.h"

#include <array>
#include <map>
#include <mutex>

#include "daemon/foundation/VKQueue.h"
#include "platform/runtime/value.h"

namespace {

// The ranking and its inverse, from code to rank. Ranks do not follow the numeric codes: Ready is
// code 2 with rank 0, Pairing is code 1 with rank 2, and Invalid is code 0 with the top rank, 5.
// The map is filled from the array, so a change of order is made in the array alone.
struct Tables {
  // Lowest priority first.
  std::array<uint32_t, 6> priority{VKPairedDeviceRegistryStatusCodeReady,     VKPairedDeviceRegistryStatusCodeSwitching,
                                   VKPairedDeviceRegistryStatusCodePairing,   VKPairedDeviceRegistryStatusCodeMigrating,
                                   VKPairedDeviceRegistryStatusCodeUnpairing, VKPairedDeviceRegistryStatusCodeInvalid};
  std::map<uint32_t, int> position;
  Tables() {
    for (int i = 0; i < static_cast<int>(priority.size()); ++i) position[priority[i]] = i;
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// The shared instance is looked up from any thread; the election itself lives on its queue.
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
// Hands out the pointer itself by reference, so sharedMutex must be held while it is read or set.
std::shared_ptr<EPVeskRegistryStatusCodeElection>& sharedElection() {
  static std::shared_ptr<EPVeskRegistryStatusCodeElection> e;
  return e;
}

}  // namespace

std::shared_ptr<EPVeskRegistryStatusCodeElection> EPVeskRegistryStatusCodeElection::sharedInstanceWithQueue_delegate(
    const platform::DispatchQueueRef& queue, const std::shared_ptr<EPVeskRegistryStatusCodeElectionDelegate>& delegate) {
  // Held over both the check and the creation, so that two threads cannot each make an election.
  std::lock_guard lock(sharedMutex());
  // Before the daemon made it there is nothing to elect on.
  if (!sharedElection() && queue) sharedElection() = std::make_shared<EPVeskRegistryStatusCodeElection>(queue, delegate);
  return sharedElection();
}

// Passes no queue and so never creates the election: the result is null until a call with a queue
// has made it.
std::shared_ptr<EPVeskRegistryStatusCodeElection> EPVeskRegistryStatusCodeElection::sharedInstance() {
  return sharedInstanceWithQueue_delegate(nullptr, nullptr);
}

// The delegate is held weakly: the election does not keep it alive, and outcomes go unreported
// once it is gone.
EPVeskRegistryStatusCodeElection::EPVeskRegistryStatusCodeElection(
    platform::DispatchQueueRef queue, const std::shared_ptr<EPVeskRegistryStatusCodeElectionDelegate>& delegate)
    : EPResourceManager(std::move(queue)), _delegate(delegate) {
  (void)tables();
}

EPResourceClass EPVeskRegistryStatusCodeElection::resourceClass() const {
  return {"EPVeskRegistryStatusCodeVote", [] { return std::make_shared<EPVeskRegistryStatusCodeVote>(); }};
}

const char* EPVeskRegistryStatusCodeElection::statusCodeStringForStatusCode(uint32_t statusCode) {
  switch (statusCode) {
    case VKPairedDeviceRegistryStatusCodeInvalid: return "VKPairedDeviceRegistryStatusCodeInvalid";
    case VKPairedDeviceRegistryStatusCodePairing: return "VKPairedDeviceRegistryStatusCodePairing";
    case VKPairedDeviceRegistryStatusCodeReady: return "VKPairedDeviceRegistryStatusCodeReady";
    case VKPairedDeviceRegistryStatusCodeSwitching: return "VKPairedDeviceRegistryStatusCodeSwitching";
    case VKPairedDeviceRegistryStatusCodeMigrating: return "VKPairedDeviceRegistryStatusCodeMigrating";
    case VKPairedDeviceRegistryStatusCodeUnpairing: return "VKPairedDeviceRegistryStatusCodeUnpairing";
    // Callers must handle the null: statusCodeString turns it into an empty string, the log lines
    // into "(null)".
    default: return nullptr;
  }
}

std::string EPVeskRegistryStatusCodeElection::statusCodeString() const {
  const char* s = statusCodeStringForStatusCode(_statusCode);
  return s ? s : "";
}

std::shared_ptr<EPVeskRegistryStatusCodeVote> EPVeskRegistryStatusCodeElection::newStatusCodeVote(uint32_t statusCode) {
  VESK_CHECK_SEQUENCE(_sequence);
  auto vote = std::static_pointer_cast<EPVeskRegistryStatusCodeVote>(newResourceWithDelegate(nullptr));
  // Set before the election is held, because updateStatusCode passes over a vote that has no
  // number.
  vote->setStatusCodeVoteNumber(statusCode);
  updateStatusCode();
  return vote;
}

// Votes {2, 1} have ranks 0 and 2, so Pairing (1) wins. No votes give Invalid. An unknown code
// such as 9 cannot win, yet it counts in the size test for a lone Switching vote: {3} gives
// Invalid, while {3, 9} and {3, 2} give Switching.
uint32_t EPVeskRegistryStatusCodeElection::holdElectionWithVotes(const std::vector<uint32_t>& votes) const {
  const auto& t = tables();
  // Below the lowest rank, so that Ready with rank 0 can still win.
  int best = -1;
  uint32_t result = VKPairedDeviceRegistryStatusCodeInvalid;
  for (uint32_t vote : votes) {
    auto it = t.position.find(vote);
    if (it != t.position.end() && it->second > best) best = it->second;
  }
  if (best >= 0) result = t.priority[static_cast<size_t>(best)];
  // A lone Switching vote does not show as Switching.
  if (votes.size() == 1 && result == VKPairedDeviceRegistryStatusCodeSwitching) {
    result = VKPairedDeviceRegistryStatusCodeInvalid;
  }
  platform::Value::Array numbers;
  for (uint32_t vote : votes) numbers.push_back(platform::Value(vote));
  const char* name = statusCodeStringForStatusCode(result);
  epLibraryLog()->logDefault(
      "EPVeskRegistryStatusCodeElection: Held VKPairedDeviceRegistryStatusCode election. statusCode: [%ld]%@ votes: %@",
      static_cast<long>(result), name ? name : "(null)", platform::Value(numbers).description());
  return result;
}

void EPVeskRegistryStatusCodeElection::updateStatusCode() {
  VESK_CHECK_SEQUENCE(_sequence);
  std::vector<uint32_t> votes;
  enumerateResourcesWithBlock([&](const EPResourceRef& r) {
    auto& number = static_cast<EPVeskRegistryStatusCodeVote&>(*r).statusCodeVoteNumber();
    if (number) votes.push_back(*number);
  });
  setStatusCode(holdElectionWithVotes(votes));
}

void EPVeskRegistryStatusCodeElection::setStatusCode(uint32_t statusCode) {
  VESK_CHECK_SEQUENCE(_sequence);
  // The code starts as Invalid, so a first outcome of Invalid is not reported either.
  if (statusCode == _statusCode) return;
  const char* name = statusCodeStringForStatusCode(statusCode);
  epLibraryLog()->logDefault("EPVeskRegistryStatusCodeElection: Setting statusCode to [%ld]%@",
                             static_cast<long>(statusCode), name ? name : "(null)");
  // Stored before the delegate is called, so a delegate that asks for the status code sees the new
  // one.
  _statusCode = statusCode;
  if (auto d = _delegate.lock()) {
    d->statusCodeManager_electionOutcomeChanged(
        std::static_pointer_cast<EPVeskRegistryStatusCodeElection>(shared_from_this()), statusCode);
  }
}

void EPVeskRegistryStatusCodeElection::resourceWasRemoved() {
  epLibraryLog()->logDefault("EPVeskRegistryStatusCodeElection: resourceWasRemoved");
  updateStatusCode();
}
