#include "daemon/foundation/VKOSTransaction.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "framework/veskregistry/VKLogging.h"
#include "platform/files/files.h"
#include "platform/files/keep_alive.h"
#include "platform/files/paths.h"
#include "platform/runtime/uuid.h"

namespace {
constexpr const char* kMasterTransactionName = "com.orvix.veskregistryd";
}

// --- VKOSTransaction ---

std::shared_ptr<VKOSTransaction> VKOSTransaction::transactionWithName(const std::string& name) {
  return std::make_shared<VKOSTransaction>(name);
}

VKOSTransaction::VKOSTransaction(const std::string& name)
    : name_(platform::format("%@.%@", name, platform::UUID::random().string().substr(0, 4))) {
  VKOSTransactionLogger::sharedInstance()->addTransaction(this);
}

VKOSTransaction::~VKOSTransaction() {
  VKOSTransactionLogger::sharedInstance()->removeTransaction(this, name_);
}

// --- VKOSTransactionLogger ---

VKOSTransactionLogger::VKOSTransactionLogger() {
  platform::QueueAttributes attributes;
  attributes.qos = platform::QoS::Default;
  attributes.drainAfterEveryItem = true;
  queue_ = platform::DispatchQueue::create("com.orvix.veskregistryd.VKOSTransaction", attributes);
}

const std::shared_ptr<VKOSTransactionLogger>& VKOSTransactionLogger::sharedInstance() {
  // Never destroyed: tokens held by other statics may end after main returns.
  static const auto* logger =
      new std::shared_ptr<VKOSTransactionLogger>(std::make_shared<VKOSTransactionLogger>());
  return *logger;
}

void VKOSTransactionLogger::addTransaction(const VKOSTransaction* transaction) {
  if (!transaction) return;
  const std::string name = transaction->name();
  queue_->sync([this, transaction, &name] {
    if (!masterTransaction_) {
      masterTransaction_ = platform::KeepAliveTransaction::create(kMasterTransactionName);
      createKeepAliveFile();
      vk_daemon_log()->logDefault("Created master transaction %{public}@", kMasterTransactionName);
    }
    outstandingTransactions_.emplace_back(transaction, name);
    dumpTransactions_isAdded(transaction, true);
  });
}

void VKOSTransactionLogger::removeTransaction(const VKOSTransaction* transaction) {
  if (!transaction) return;
  removeTransaction(transaction, transaction->name());
}

void VKOSTransactionLogger::removeTransaction(const void* identity, const std::string& name) {
  if (!identity) return;
  queue_->async([this, identity, name] {
    // The oldest entry with this identity is the token going away: a new token at the
    // same address registers only after this removal, on this serial queue.
    auto it = std::find_if(outstandingTransactions_.begin(), outstandingTransactions_.end(),
                           [&](const auto& entry) { return entry.first == identity; });
    if (it == outstandingTransactions_.end()) return;
    dumpTransactions_isAdded(identity, false);
    outstandingTransactions_.erase(it);
    if (outstandingTransactions_.empty()) {
      deleteKeepAliveFile();
      vk_daemon_log()->logDefault("Dropped master transaction %{public}@", kMasterTransactionName);
      masterTransaction_.reset();
      if (droppedHandler_) droppedHandler_();
    }
  });
}

void VKOSTransactionLogger::dumpTransactions_isAdded(const void* identity, bool isAdded) const {
  std::string text = "VKOSTransaction transactions: ";
  bool first = true;
  bool marked = false;
  for (const auto& [entryIdentity, entryName] : outstandingTransactions_) {
    if (!first) text += ", ";
    first = false;
    if (entryIdentity == identity && !marked) {
      text += isAdded ? "+" : "-";
      marked = true;
    }
    text += entryName;
  }
  vk_daemon_log()->logDefault("%{public}@", text);
}

std::function<void()> VKOSTransactionLogger::setDroppedHandler(std::function<void()> handler) {
  queue_->sync([&] { std::swap(handler, droppedHandler_); });
  return handler;
}

std::vector<std::string> VKOSTransactionLogger::outstandingTransactionNames() const {
  std::vector<std::string> names;
  queue_->sync([&] {
    for (const auto& entry : outstandingTransactions_) names.push_back(entry.second);
  });
  return names;
}

bool VKOSTransactionLogger::holdsMasterTransaction() const {
  bool holds = false;
  queue_->sync([&] { holds = masterTransaction_ != nullptr; });
  return holds;
}

std::string VKOSTransactionLogger::keepAliveFilePath() {
  return platform::files::joinPath(platform::paths::stateDirectory(), "KeepAlive");
}

// The marker says only that work was outstanding when the process died; losing it in a
// power cut costs nothing, so it is made and removed without flushing the file or the
// directory (each flush was milliseconds of start-up, for a file that lives about 10 ms).
// Being empty, it is never seen half-written.
void VKOSTransactionLogger::createKeepAliveFile() {
  const std::string path = keepAliveFilePath();
  // Readable before the first unlock: the marker carries no data worth protecting. Made
  // straight away: the directory is there as a rule, and a marker already there refuses it.
  const auto create = [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); };
  int fd = create();
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    const std::string directory = platform::paths::stateDirectory();
    platform::ErrorRef error;
    if (!platform::files::createDirectories(directory, &error)) {
      vk_daemon_log()->logError("Can't create path %{public}@! error=%{public}@", directory,
                                vk_safeDescription(error));
      return;
    }
    fd = create();
  }
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST && platform::files::fileExists(path)) return;
    vk_daemon_log()->logError("Failed to create KeepAlive file with error: %{public}@", std::string(std::strerror(err)));
    return;
  }
  ::close(fd);
}

void VKOSTransactionLogger::deleteKeepAliveFile() {
  const std::string path = keepAliveFilePath();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    vk_daemon_log()->logError("Failed to delete KeepAlive file with error: %{public}@", std::string(std::strerror(errno)));
  }
}
