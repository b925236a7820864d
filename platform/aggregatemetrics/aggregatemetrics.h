#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// The device's aggregate metrics: scalar counters by string key, summed over time.
namespace platform::aggregatemetrics {

class AggregateMetrics {
 public:
  virtual ~AggregateMetrics() = default;
  virtual void addValueForScalarKey(const std::string& key, int64_t value) = 0;
  virtual void setValueForScalarKey(const std::string& key, int64_t value) = 0;
};

// The process's service. The default one sums in memory, since this host keeps no
// aggregate statistics of its own.
AggregateMetrics& shared();

// A recording service for tests; installed while it lives.
class RecordingAggregateMetrics : public AggregateMetrics {
 public:
  RecordingAggregateMetrics();
  ~RecordingAggregateMetrics() override;
  RecordingAggregateMetrics(const RecordingAggregateMetrics&) = delete;
  RecordingAggregateMetrics& operator=(const RecordingAggregateMetrics&) = delete;

  void addValueForScalarKey(const std::string& key, int64_t value) override;
  void setValueForScalarKey(const std::string& key, int64_t value) override;
  std::map<std::string, int64_t> scalars() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::aggregatemetrics
