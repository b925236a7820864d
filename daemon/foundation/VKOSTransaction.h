#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"

namespace platform {
class KeepAliveTransaction;
}

// A named piece of outstanding work. While any token lives the process holds one
// keep-alive transaction and the "KeepAlive" marker in the registry state directory.
class VKOSTransaction {
 public:
  static std::shared_ptr<VKOSTransaction> transactionWithName(const std::string& name);
  // Registers synchronously: when construction returns, the keep-alive is held.
  explicit VKOSTransaction(const std::string& name);
  ~VKOSTransaction();
  VKOSTransaction(const VKOSTransaction&) = delete;
  VKOSTransaction& operator=(const VKOSTransaction&) = delete;

  const std::string& name() const { return name_; }
  std::string className() const { return "VKOSTransaction"; }
  std::string description() const { return "VKOSTransaction: " + name_; }

 private:
  std::string name_;
};

// Counts the live tokens and holds the process's keep-alive for them. One per process by
// nature: every token, made anywhere, reports to it.
class VKOSTransactionLogger {
 public:
  static const std::shared_ptr<VKOSTransactionLogger>& sharedInstance();

  void addTransaction(const VKOSTransaction* transaction);
  // Asynchronous; takes the identity and name because the token is already going away.
  void removeTransaction(const void* identity, const std::string& name);
  void removeTransaction(const VKOSTransaction* transaction);

  static std::string keepAliveFilePath();
  static void createKeepAliveFile();
  static void deleteKeepAliveFile();

  // Runs on the logger's queue after each drop of the keep-alive, once the marker is gone
  // (the process entry hands back what start-up alone used); empty for none. Returns the
  // handler it replaces.
  std::function<void()> setDroppedHandler(std::function<void()> handler);

  // For tests and diagnostics: the names of the live tokens, in registration order.
  std::vector<std::string> outstandingTransactionNames() const;
  bool holdsMasterTransaction() const;

  VKOSTransactionLogger();

 private:
  void dumpTransactions_isAdded(const void* identity, bool isAdded) const;

  platform::DispatchQueueRef queue_;
  // Token identity -> name, in registration order so the logged lists read stably.
  std::vector<std::pair<const void*, std::string>> outstandingTransactions_;
  std::shared_ptr<platform::KeepAliveTransaction> masterTransaction_;
  std::function<void()> droppedHandler_;
};
