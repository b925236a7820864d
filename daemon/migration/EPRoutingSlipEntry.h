#pragma once

// One step of a saga: its name, its step class, its operands and the errors recorded for it.
// Archived with its slip; the step class travels by name and is resolved only through
// EPTransactionClassTable.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/migration/EPSagaOperand.h"
#include "daemon/migration/EPTransaction.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/archive.h"
#include "platform/runtime/error.h"

class EPRoutingSlip;

class EPRoutingSlipEntry : public platform::SecureCoding,
                           public std::enable_shared_from_this<EPRoutingSlipEntry> {
 public:
  static constexpr const char* kClassName = "EPRoutingSlipEntry";
  using Operands = std::map<std::string, EPSagaOperandRef>;

  EPRoutingSlipEntry(std::string name, const EPTransactionClass* transactionClass, Operands operands);
  static std::shared_ptr<EPRoutingSlipEntry> initWithName_transactionClass_operands(
      std::string name, const EPTransactionClass& transactionClass, Operands operands);
  // The step class looked up by name in the class table; a name the table does not hold is
  // kept as text, as in a restored entry, and makes no step.
  static std::shared_ptr<EPRoutingSlipEntry> initWithName_transactionClassName_operands(
      std::string name, const std::string& transactionClassName, Operands operands);

  const std::string& name() const { return name_; }
  // nullptr for an entry restored with a class name the table does not hold.
  const EPTransactionClass* transactionClass() const { return transactionClass_; }
  const std::string& transactionClassName() const { return transactionClassName_; }

  Operands& operands() { return operands_; }
  const Operands& operands() const { return operands_; }
  std::vector<platform::ErrorRef>& errors() { return errors_; }
  const std::vector<platform::ErrorRef>& errors() const { return errors_; }
  void addError(const platform::ErrorRef& error) {
    if (error) errors_.push_back(error);
  }
  bool hasErrors() const { return !errors_.empty(); }

  std::shared_ptr<EPRoutingSlip> routingSlip() const { return routingSlip_.lock(); }
  void setRoutingSlip(const std::shared_ptr<EPRoutingSlip>& slip);

  // The value of the named operand, or none.
  EPSagaValue objectForKeyedSubscript(const std::string& operandName) const;
  // A new step object, or nullptr when the class is unknown.
  EPTransactionRef newTransaction() const;
  // The slip's queue (nullptr without a slip).
  platform::DispatchQueueRef queue() const;
  // Asks the slip's owner to archive the slip.
  void persist() const;

  std::string className() const override { return kClassName; }
  std::string description() const;
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static platform::SecureCodingRef decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

 private:
  std::string name_;
  const EPTransactionClass* transactionClass_;
  std::string transactionClassName_;
  Operands operands_;
  std::vector<platform::ErrorRef> errors_;
  std::weak_ptr<EPRoutingSlip> routingSlip_;
};

using EPRoutingSlipEntryRef = std::shared_ptr<EPRoutingSlipEntry>;
