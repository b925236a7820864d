/*
 * Lets a test choose how each step ends and see what the engine did with it. A step looks up its
 * entry's name in the one shared Script, notes the call, adds an error if told to fail, and then
 * reports on the entry's queue or waits in the held list. The owner is the slip's delegate and
 * notes each archive request and completion. The script outlives a test, so it has to be reset
 * between tests.
 */
#pragma once

// A scripted saga step and a recording slip owner, shared by the engine and file tests.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/migration/EPRoutingSlip.h"
#include "platform/runtime/archive.h"

namespace sagatest {

// What scripted steps do, by entry name, and what they did.
struct Script {
  std::set<std::string> failForward;
  std::set<std::string> failRollback;
  // Entries whose step does not report until release() is called.
  std::set<std::string> hold;
  std::vector<std::string> journal;  // "forward:<entry>" / "rollback:<entry>"
  // Addresses only, for telling whether two calls used the same object; they keep nothing alive
  // and must not be followed.
  std::map<std::string, std::vector<const void*>> objects;  // entry -> step objects used
  // Owning pointers, so a held step and its entry live on until report() is called on the step and
  // the pair is dropped.
  std::vector<std::pair<std::shared_ptr<class ScriptedStep>, EPRoutingSlipEntryRef>> held;

  static Script& current() {
    static Script script;
    return script;
  }
  void reset() { *this = Script(); }
};

class ScriptedStep : public EPTransaction {
 public:
  static constexpr const char* kClassName = "ScriptedStep";
  std::string className() const override { return kClassName; }

  void beginTransactionWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                            const std::shared_ptr<EPServiceRegistry>&) override {
    run(entry, "forward", Script::current().failForward.count(entry->name()) > 0);
  }
  void beginRollbackWithRoutingSlipEntry_serviceRegistry(const EPRoutingSlipEntryRef& entry,
                                                         const std::shared_ptr<EPServiceRegistry>&) override {
    run(entry, "rollback", Script::current().failRollback.count(entry->name()) > 0);
  }

  void report() { reportCompletion(); }

  static constexpr EPTransactionClass kClass{kClassName, true, &EPMakeTransaction<ScriptedStep>};

 private:
  void run(const EPRoutingSlipEntryRef& entry, const std::string& direction, bool fail) {
    auto& script = Script::current();
    script.journal.push_back(direction + ":" + entry->name());
    script.objects[entry->name()].push_back(this);
    // The error goes in before the report, because the report itself says nothing about success.
    if (fail) entry->addError(platform::Error::withDescription("test.step", 7, direction + " failed"));
    auto self = std::static_pointer_cast<ScriptedStep>(shared_from_this());
    // Only the forward direction can be held; a rollback goes straight to its report even for an
    // entry named in hold.
    if (direction == "forward" && script.hold.count(entry->name())) {
      script.held.emplace_back(self, entry);
      return;
    }
    // Queued rather than called here, so that the begin call can return first; the captured
    // pointer keeps the step alive until then.
    entry->queue()->async([self] { self->report(); });
  }
};

// Cannot undo its work.
class OneWayStep : public ScriptedStep {
 public:
  static constexpr const char* kClassName = "OneWayStep";
  // Needed although the text matches the base's: the inherited method would return the base's
  // constant, ScriptedStep.
  std::string className() const override { return kClassName; }
  static constexpr EPTransactionClass kClass{kClassName, false, &EPMakeTransaction<OneWayStep>};
};

struct Snapshot {
  uint32_t state;
  int32_t index;
  bool didFail;
  bool operator==(const Snapshot&) const = default;
};

class RecordingOwner : public EPRoutingSlipDelegate {
 public:
  std::vector<Snapshot> archives;
  platform::Data lastArchive;
  std::vector<std::string> completions;  // "transaction:<entry>" / "rollback:<entry>"
  // Set to drop the slip at completion, as the migrator does.
  EPRoutingSlipRef* dropOnCompletion = nullptr;

  void routingSlipRequestsArchiving(const EPRoutingSlipRef& slip) override {
    archives.push_back({slip->state(), slip->transactionIndex(), slip->didFail()});
    if (auto data = platform::KeyedArchiver::archivedDataWithRootObject(slip)) lastArchive = *data;
    // This has to stay last: the slip parameter may refer to the very pointer that is reset here.
    if (dropOnCompletion && slip->state() == EPRoutingSlipStateCompleted) dropOnCompletion->reset();
  }
  void routingSlip_entryDidCompleteTransaction(const EPRoutingSlipRef&, const EPRoutingSlipEntryRef& entry) override {
    completions.push_back("transaction:" + entry->name());
  }
  void routingSlip_entryDidCompleteRollback(const EPRoutingSlipRef&, const EPRoutingSlipEntryRef& entry) override {
    completions.push_back("rollback:" + entry->name());
  }
};

inline std::vector<EPRoutingSlipEntryRef> entries(int count, const EPTransactionClass& cls = ScriptedStep::kClass) {
  std::vector<EPRoutingSlipEntryRef> list;
  for (int i = 0; i < count; ++i) {
    // entries(3) gives e0, e1 and e2; a count of zero gives an empty list.
    list.push_back(EPRoutingSlipEntry::initWithName_transactionClass_operands("e" + std::to_string(i), cls, {}));
  }
  return list;
}

}  // namespace sagatest
