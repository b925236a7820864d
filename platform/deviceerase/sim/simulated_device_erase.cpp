/*
 * Stands in for the erase services and writes down what it is asked instead of doing it. Backend
 * keeps the settings and the logs under one mutex. The connections it hands out share ownership of
 * it and log through the same record(), so telephony and erase requests land in one list in the
 * order they came.
 */
#include <mutex>

#include "platform/deviceerase/deviceerase.h"
#include "platform/dispatch/semaphore.h"
#include "platform/time/clock.h"

namespace platform::deviceerase::sim {

class SimulatedDeviceErase::Backend final : public DeviceEraseServices,
                                            public std::enable_shared_from_this<Backend> {
 public:
  class Connection final : public TelephonyConnection {
   public:
    explicit Connection(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    // Closing has no call of its own: the entry appears when the caller lets go of the connection.
    ~Connection() override { backend_->record("closeTelephony"); }
    void eraseAllESimUserProfiles() override {
      backend_->record("eraseESim");
      double seconds;
      {
        // The lock covers only the copy. Held through the wait below, it would block the setters
        // and other requests for the whole simulated erase.
        std::lock_guard lock(backend_->mutex);
        seconds = backend_->eSimSeconds;
      }
      // Nobody signals the new semaphore, so the wait lasts its full timeout.
      if (seconds > 0)
        DispatchSemaphore::create(0)->wait(static_cast<int64_t>(seconds * Clock::kNanosPerSecond));
    }
    void eraseBasebandSettings(uint32_t option) override {
      backend_->record("eraseBaseband " + std::to_string(option));
    }
    void resetModem(uint32_t option) override { backend_->record("resetModem " + std::to_string(option)); }

   private:
    std::shared_ptr<Backend> backend_;
  };

  std::unique_ptr<TelephonyConnection> openTelephonyConnection() override {
    // Has to come before the lock below, because record() takes the same non-recursive mutex and
    // would deadlock under it. An attempt is therefore logged even when it yields no connection.
    record("openTelephony");
    std::lock_guard lock(mutex);
    if (!telephony) return nullptr;
    // shared_from_this() needs a Backend already owned by a shared_ptr, which make_shared in the
    // outer constructor provides.
    return std::make_unique<Connection>(shared_from_this());
  }
  std::vector<std::string> pathsToKeepAcrossWipe() override {
    std::lock_guard lock(mutex);
    return keep;
  }
  int32_t obliterate(const Value::Dictionary& options) override {
    record("obliterate");
    std::lock_guard lock(mutex);
    // The options are kept whatever the status, so an erase set to fail is recorded too.
    erased.push_back(options);
    return status;
  }
  void record(std::string request) {
    std::lock_guard lock(mutex);
    asked.push_back(std::move(request));
  }

  mutable std::mutex mutex;
  bool telephony = true;
  double eSimSeconds = 0;
  std::vector<std::string> keep;
  int32_t status = 0;
  std::vector<std::string> asked;
  std::vector<Value::Dictionary> erased;
};

SimulatedDeviceErase::SimulatedDeviceErase() : backend_(std::make_shared<Backend>()) {}

void SimulatedDeviceErase::setTelephonyAvailable(bool available) {
  backend_.set(&Backend::telephony, available);
}

void SimulatedDeviceErase::setESimEraseSeconds(double seconds) {
  backend_.set(&Backend::eSimSeconds, seconds);
}

void SimulatedDeviceErase::setPathsToKeep(std::vector<std::string> paths) {
  backend_.set(&Backend::keep, std::move(paths));
}

void SimulatedDeviceErase::setObliterateStatus(int32_t status) { backend_.set(&Backend::status, status); }

std::vector<std::string> SimulatedDeviceErase::requests() const { return backend_.read(&Backend::asked); }

std::vector<Value::Dictionary> SimulatedDeviceErase::obliterations() const {
  return backend_.read(&Backend::erased);
}

}  // namespace platform::deviceerase::sim
