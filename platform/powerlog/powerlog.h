#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/value.h"

// The power log: a device-wide record of named events that the platform's energy
// accounting reads. Sending is fire-and-forget.
namespace platform::powerlog {

struct Event {
  int32_t client = 0;
  std::string name;
  Value::Dictionary payload;
};

class PowerLog {
 public:
  virtual ~PowerLog() = default;
  virtual void sendEvent(int32_t client, const std::string& eventName,
                         const Value::Dictionary& payload) = 0;
};

// The process's power log. The default one keeps the events of this process in memory,
// since this host has no energy accounting of its own.
PowerLog& shared();

// A recording power log for tests; installed while it lives.
class RecordingPowerLog : public PowerLog {
 public:
  RecordingPowerLog();
  ~RecordingPowerLog() override;
  RecordingPowerLog(const RecordingPowerLog&) = delete;
  RecordingPowerLog& operator=(const RecordingPowerLog&) = delete;

  void sendEvent(int32_t client, const std::string& eventName,
                 const Value::Dictionary& payload) override;
  std::vector<Event> events() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::powerlog
