/*
 * Answers radio service calls from values a test has set, and records the add-station and
 * genre-tree requests. One mutex guards the script and the records, so a test can change the
 * script on one thread while other code calls on another. A request copies its answer under the
 * lock and posts the completion to a global queue, so a later change to the script does not alter
 * an answer already on its way.
 */
#include "platform/radioservice/sim/simulated_radio_service.h"

#include "platform/dispatch/queue.h"

namespace platform::radioservice::sim {
namespace {
// Callers hold the mutex when they post. It is not recursive, so a completion run in place that
// called the service again would lock it twice.
void later(Block block) { DispatchQueue::global(0)->async(std::move(block)); }
}  // namespace

void SimulatedRadioService::setUserStations(std::vector<RadioStation> stations) {
  std::lock_guard lock(mutex_);
  user_ = std::move(stations);
}
void SimulatedRadioService::setFeaturedStations(std::vector<RadioStation> stations) {
  std::lock_guard lock(mutex_);
  featured_ = std::move(stations);
}
void SimulatedRadioService::setAddedStation(std::optional<RadioStation> station) {
  std::lock_guard lock(mutex_);
  added_ = std::move(station);
}
void SimulatedRadioService::setGenreTree(uint64_t nodeID, Value::Dictionary children) {
  std::lock_guard lock(mutex_);
  genreTree_[nodeID] = std::move(children);
}
// Groups and error are delivered together as set; an error does not empty the groups.
void SimulatedRadioService::setRecentStationGroups(std::vector<std::vector<RadioStation>> groups, ErrorRef error) {
  std::lock_guard lock(mutex_);
  groups_ = std::move(groups);
  groupsError_ = std::move(error);
}
void SimulatedRadioService::setLibraryStations(std::vector<RadioStation> stations) {
  std::lock_guard lock(mutex_);
  library_ = std::move(stations);
}
void SimulatedRadioService::setExplicitContentAllowed(bool allowed) {
  std::lock_guard lock(mutex_);
  explicitAllowed_ = allowed;
}
// The kinds looked up are "addStation" and "genreTree"; another string is stored without effect.
void SimulatedRadioService::setSilent(const std::string& kind, bool silent) {
  std::lock_guard lock(mutex_);
  silent_[kind] = silent;
}
std::vector<SimulatedRadioService::AddRequest> SimulatedRadioService::addRequests() const {
  std::lock_guard lock(mutex_);
  return addRequests_;
}
std::vector<uint64_t> SimulatedRadioService::genreTreeRequests() const {
  std::lock_guard lock(mutex_);
  return genreRequests_;
}

std::vector<RadioStation> SimulatedRadioService::userStations() {
  std::lock_guard lock(mutex_);
  return user_;
}
std::vector<RadioStation> SimulatedRadioService::featuredStations() {
  std::lock_guard lock(mutex_);
  return featured_;
}
std::optional<RadioStation> SimulatedRadioService::stationWithHash(const std::string& hash) {
  std::lock_guard lock(mutex_);
  // The user's stations are searched first, so they win when a featured station has the same hash.
  for (const auto* list : {&user_, &featured_}) {
    for (const auto& s : *list) {
      if (s.stationHash == hash) return s;
    }
  }
  return std::nullopt;
}

// Both add-station forms end here. The request is recorded before the silence test, so a silenced
// request or one without a completion still shows in addRequests().
void SimulatedRadioService::add(AddRequest request, StationCompletion completion) {
  std::lock_guard lock(mutex_);
  addRequests_.push_back(std::move(request));
  // operator[] adds a false entry for a kind not yet set, so an unset kind counts as answering.
  if (silent_["addStation"] || !completion) return;
  // A copy for the lambda, which thus needs neither the lock nor the simulator when it runs.
  auto added = added_;
  later([completion, added] { completion(added, nullptr); });
}

void SimulatedRadioService::addStation(const RadioStation& station, bool cleanTracksOnly, StationCompletion completion) {
  add(AddRequest{station, std::nullopt, cleanTracksOnly}, std::move(completion));
}

void SimulatedRadioService::addStationFromDictionary(const Value::Dictionary& dictionary, bool cleanTracksOnly,
                                                     StationCompletion completion) {
  // One of the two optionals is filled, which tells a test which form was called.
  add(AddRequest{std::nullopt, dictionary, cleanTracksOnly}, std::move(completion));
}

void SimulatedRadioService::getGenreTreeChildren(
    uint64_t nodeID, std::function<void(std::optional<Value::Dictionary>, ErrorRef)> completion) {
  std::lock_guard lock(mutex_);
  genreRequests_.push_back(nodeID);
  if (silent_["genreTree"] || !completion) return;
  std::optional<Value::Dictionary> answer;
  const auto it = genreTree_.find(nodeID);
  // A node without a scripted tree is answered too, with no dictionary and no error.
  if (it != genreTree_.end()) answer = it->second;
  later([completion, answer] { completion(answer, nullptr); });
}

void SimulatedRadioService::getRecentStationGroups(
    std::function<void(std::vector<std::vector<RadioStation>>, ErrorRef)> completion) {
  std::lock_guard lock(mutex_);
  if (!completion) return;
  auto groups = groups_;
  auto error = groupsError_;
  later([completion, groups, error] { completion(groups, error); });
}

std::vector<RadioStation> SimulatedRadioService::libraryStations() {
  std::lock_guard lock(mutex_);
  return library_;
}

bool SimulatedRadioService::explicitContentAllowed() {
  std::lock_guard lock(mutex_);
  return explicitAllowed_;
}

}  // namespace platform::radioservice::sim
