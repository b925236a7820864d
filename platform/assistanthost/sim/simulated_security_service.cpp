/*
 * Plays the security service in memory. A connection passes its request to the shared backend,
 * which records it, picks a result or an error by the input text and posts the answer to a global
 * queue. The scripting setters change the same maps and sets under the same mutex, so a request
 * follows the script as it stands when the request is made, not when the answer arrives.
 */
#include "platform/assistanthost/sim/simulated_security_service.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/dispatch/queue.h"
#include "platform/time/clock.h"

namespace platform::assistanthost::sim {

namespace {
constexpr const char* kSimErrorDomain = "com.orvix.assistanthost.sim";
}

class SimulatedSecurityService::Backend final
    : public SecurityService,
      public std::enable_shared_from_this<SimulatedSecurityService::Backend> {
 public:
  // Holds the backend weakly, so a connection that outlives the service does not keep it alive.
  class Connection final : public SecurityConnection {
   public:
    explicit Connection(std::weak_ptr<Backend> backend) : backend_(std::move(backend)) {}
    void performProcedure(const Data& input, int32_t procedure, Completion completion) override {
      auto backend = backend_.lock();
      // With the backend gone the request is dropped and its completion never runs. A null
      // completion is dropped too, before the call is recorded.
      if (!backend || !completion) return;
      backend->perform(input, procedure, std::move(completion));
    }

   private:
    std::weak_ptr<Backend> backend_;
  };

  SecurityConnectionRef newConnection() override {
    std::lock_guard lock(mutex);
    ++connections;
    // weak_from_this needs a backend already owned by a shared_ptr, which the service's
    // constructor provides.
    return std::make_shared<Connection>(weak_from_this());
  }

  void perform(const Data& input, int32_t procedure, SecurityConnection::Completion completion) {
    const std::string key = stringFromData(input);
    std::optional<Data> result;
    ErrorRef error;
    double latency = 0;
    {
      std::lock_guard lock(mutex);
      // Recorded before the script is consulted, so silent and failing inputs also show up in
      // calls().
      calls.push_back({procedure, input});
      if (silent.count(key)) return;
      if (auto it = latencies.find(key); it != latencies.end()) latency = it->second;
      // Checked ahead of the procedure lookup: a failing input sent to an unknown procedure gets
      // code 1, not 3.
      if (failing.count(key)) {
        error = Error::withDescription(kSimErrorDomain, 1, "simulated failure");
      } else if (auto it = procedures().find(procedure); it != procedures().end()) {
        (this->*(it->second))(key, &result, &error);
      } else {
        error = Error::withDescription(kSimErrorDomain, 3, "unknown procedure");
      }
    }
    // Result and error are captured by value because these locals are gone when the queue runs the
    // answer, by which time this call's lock is released.
    auto answer = [completion = std::move(completion), result, error] { completion(result, error); };
    auto queue = DispatchQueue::global(0);
    // A zero or negative latency still goes through the queue, so the completion is not run inside
    // this call.
    if (latency > 0) {
      queue->after(Clock::secondsToNanos(latency), std::move(answer));
    } else {
      queue->async(std::move(answer));
    }
  }

  // One answer per procedure; called under the mutex.
  using ProcedureAnswer = void (Backend::*)(const std::string& key, std::optional<Data>* result,
                                            ErrorRef* error);
  // Built once, on first use. A new procedure needs an entry here, or perform answers it with code
  // 3.
  static const std::map<int32_t, ProcedureAnswer>& procedures() {
    static const std::map<int32_t, ProcedureAnswer> table = {
        {Procedure::kHashRouteIdentifier, &Backend::hashRouteIdentifier},
        {Procedure::kRecoverRouteIdentifier, &Backend::recoverRouteIdentifier},
    };
    return table;
  }
  void hashRouteIdentifier(const std::string& key, std::optional<Data>* result, ErrorRef*) {
    *result = hashOf(key);
  }
  // Scripted bytes win over the mark. Without a script "#A" gives "A", while "plain" gives code 2
  // and leaves the result unset.
  void recoverRouteIdentifier(const std::string& key, std::optional<Data>* result, ErrorRef* error) {
    if (auto it = recovered.find(key); it != recovered.end()) {
      *result = it->second;
    } else if (!key.empty() && key[0] == '#') {
      *result = dataFromString(key.substr(1));
    } else {
      *error = Error::withDescription(kSimErrorDomain, 2, "not a hashed identifier");
    }
  }

  mutable std::mutex mutex;
  std::set<std::string> failing;
  std::set<std::string> silent;
  std::map<std::string, double> latencies;
  std::map<std::string, Data> recovered;
  std::vector<Call> calls;
  size_t connections = 0;
};

SimulatedSecurityService::SimulatedSecurityService() : backend_(std::make_shared<Backend>()) {}

Data SimulatedSecurityService::hashOf(const std::string& identifier) {
  return dataFromString("#" + identifier);
}

void SimulatedSecurityService::failInput(const std::string& input) {
  std::lock_guard lock(backend_->mutex);
  backend_->failing.insert(input);
}

void SimulatedSecurityService::setLatency(const std::string& input, double seconds) {
  std::lock_guard lock(backend_->mutex);
  // A second call for the same input replaces its latency.
  backend_->latencies[input] = seconds;
}

void SimulatedSecurityService::neverAnswer(const std::string& input) {
  std::lock_guard lock(backend_->mutex);
  backend_->silent.insert(input);
}

void SimulatedSecurityService::setRecoveredBytes(const std::string& input, Data bytes) {
  std::lock_guard lock(backend_->mutex);
  backend_->recovered[input] = std::move(bytes);
}

std::vector<SimulatedSecurityService::Call> SimulatedSecurityService::calls() const {
  return backend_.read(&Backend::calls);
}

size_t SimulatedSecurityService::connectionCount() const { return backend_.read(&Backend::connections); }

}  // namespace platform::assistanthost::sim
