/*
 * Plays the device-attribute service from tables in memory that are filled through the outer
 * class. Both classes work on one shared Backend: the setters change its maps under the mutex, and
 * copyAnswer reads them under the same mutex. Change reports take a separate path through the
 * Registrations member, which has a lock of its own, so storing an answer and reporting it are two
 * independent steps.
 */
#include "platform/deviceattributes/sim/simulated_device_attributes.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/deviceattributes/registrations.h"
#include "platform/dispatch/semaphore.h"
#include "platform/time/clock.h"

namespace platform::deviceattributes::sim {

class SimulatedDeviceAttributes::Backend final : public DeviceAttributes {
 public:
  // Copies everything it needs under the lock, then waits and throws with the lock released, so a
  // slow key does not hold up setters or other queries. The answer is the one in force when the
  // query began: a change made during the latency is not seen. The key is logged first, so failed
  // and unanswered queries count too.
  std::optional<Value> copyAnswer(std::string_view k) override {
    const std::string keyString(k);
    double latency = 0;
    bool throws = false;
    std::optional<Value> answer;
    {
      std::lock_guard lock(mutex);
      queries.push_back(keyString);
      if (auto it = latencies.find(keyString); it != latencies.end()) latency = it->second;
      throws = throwing.count(keyString) > 0;
      if (auto it = answers.find(keyString); it != answers.end()) answer = it->second;
    }
    if (latency > 0) {
      // Nobody signals it: the wait ends when its timeout passes.
      DispatchSemaphore::create(0)->wait(Clock::secondsToNanos(latency));
    }
    // Comes after the wait, so a key with both a latency and a failure fails late; a stored answer
    // is then lost to the exception.
    if (throws) throw std::runtime_error("simulated failure of attribute " + keyString);
    return answer;
  }

  RegistrationToken registerForBulkChanges(const std::vector<std::string>& keys,
                                           DispatchQueueRef queue,
                                           ChangeHandler handler) override {
    return registrations.add(keys, std::move(queue), std::move(handler));
  }
  void cancelBulkChanges(RegistrationToken token) override { registrations.cancel(token); }

  mutable std::mutex mutex;
  std::map<std::string, Value> answers;
  std::map<std::string, double> latencies;
  std::set<std::string> throwing;
  std::vector<std::string> queries;
  detail::Registrations registrations;
};

SimulatedDeviceAttributes::SimulatedDeviceAttributes() : backend_(std::make_shared<Backend>()) {}

void SimulatedDeviceAttributes::setAnswer(const std::string& key, Value value) {
  std::lock_guard lock(backend_->mutex);
  backend_->answers[key] = std::move(value);
}

void SimulatedDeviceAttributes::removeAnswer(const std::string& key) {
  std::lock_guard lock(backend_->mutex);
  backend_->answers.erase(key);
}

// Must not hold the mutex here, because setAnswer and removeAnswer lock it themselves and
// std::mutex is not recursive. The answer is stored before the report is queued, so a handler that
// asks for the key does not see the old value. A value equal to the old one is reported as well.
void SimulatedDeviceAttributes::changeAnswer(const std::string& key, std::optional<Value> value) {
  if (value) setAnswer(key, std::move(*value));
  else removeAnswer(key);
  reportChange({key});
}

void SimulatedDeviceAttributes::reportChange(const std::vector<std::string>& keys) {
  backend_->registrations.report(keys);
}

void SimulatedDeviceAttributes::setAnswerLatency(const std::string& key, double seconds) {
  std::lock_guard lock(backend_->mutex);
  // Zero or a negative number ends the delay, since copyAnswer waits only for latencies above
  // zero.
  backend_->latencies[key] = seconds;
}

void SimulatedDeviceAttributes::setAnswerThrows(const std::string& key, bool throws) {
  std::lock_guard lock(backend_->mutex);
  if (throws) backend_->throwing.insert(key);
  else backend_->throwing.erase(key);
}

std::vector<std::string> SimulatedDeviceAttributes::queriedKeys() const {
  return backend_.read(&Backend::queries);
}

size_t SimulatedDeviceAttributes::queryCount(const std::string& key) const {
  std::lock_guard lock(backend_->mutex);
  return static_cast<size_t>(std::count(backend_->queries.begin(), backend_->queries.end(), key));
}

void SimulatedDeviceAttributes::clearQueries() {
  std::lock_guard lock(backend_->mutex);
  backend_->queries.clear();
}

std::vector<std::vector<std::string>> SimulatedDeviceAttributes::registrations() const {
  return backend_->registrations.watchedKeys();
}

}  // namespace platform::deviceattributes::sim
