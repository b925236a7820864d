#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The process-wide "busy" signal: while any token lives, the process has work in flight
// and must not be stopped for being idle. Destroying a token releases it. Thread-safe.
class KeepAliveTransaction {
 public:
  static std::shared_ptr<KeepAliveTransaction> create(std::string name);
  ~KeepAliveTransaction();
  KeepAliveTransaction(const KeepAliveTransaction&) = delete;
  KeepAliveTransaction& operator=(const KeepAliveTransaction&) = delete;

  const std::string& name() const { return name_; }
  std::string description() const { return "KeepAliveTransaction: " + name_; }

  // The names of the live tokens, oldest first; a name held twice shows twice.
  static std::vector<std::string> holders();
  static bool isBusy();

 private:
  KeepAliveTransaction(std::string name, uint64_t id);

  std::string name_;
  uint64_t id_;
};

using KeepAliveTransactionRef = std::shared_ptr<KeepAliveTransaction>;

}  // namespace platform
