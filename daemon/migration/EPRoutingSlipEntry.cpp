/*
 * Builds a saga entry from a class descriptor, a class name or an archive, and answers the
 * questions that need its operands or its slip. Both factories and decode resolve the step class
 * through the shared class table, so what they build holds either the table's descriptor or null,
 * beside the class name as text. The slip is attached afterwards with setRoutingSlip; until then
 * queue() gives null, persist() does nothing and dynamic operands read as none.
 */
#include "daemon/migration/EPRoutingSlipEntry.h"

#include "daemon/migration/EPRoutingSlip.h"

// A null class is accepted and leaves the class name empty; callers that know the name set it
// afterwards.
EPRoutingSlipEntry::EPRoutingSlipEntry(std::string name, const EPTransactionClass* transactionClass,
                                       Operands operands)
    : name_(std::move(name)),
      transactionClass_(transactionClass),
      transactionClassName_(transactionClass ? std::string(transactionClass->name) : std::string()),
      operands_(std::move(operands)) {}

std::shared_ptr<EPRoutingSlipEntry> EPRoutingSlipEntry::initWithName_transactionClass_operands(
    std::string name, const EPTransactionClass& transactionClass, Operands operands) {
  // Entries always hold the table's own descriptor, so a restored entry compares alike.
  const EPTransactionClass* known = EPTransactionClassTable::shared().find(transactionClass.name);
  // After registering, the lookup is repeated so the entry keeps the pointer that find returns,
  // not the address of the caller's argument.
  if (!known) {
    EPTransactionClassTable::shared().registerClass(transactionClass);
    known = EPTransactionClassTable::shared().find(transactionClass.name);
  }
  return std::make_shared<EPRoutingSlipEntry>(std::move(name), known, std::move(operands));
}

std::shared_ptr<EPRoutingSlipEntry> EPRoutingSlipEntry::initWithName_transactionClassName_operands(
    std::string name, const std::string& transactionClassName, Operands operands) {
  auto entry = std::make_shared<EPRoutingSlipEntry>(
      std::move(name), EPTransactionClassTable::shared().find(transactionClassName), std::move(operands));
  // The constructor leaves the class name empty when the lookup found nothing, so the requested
  // name is written back for archiving and description.
  entry->transactionClassName_ = transactionClassName;
  return entry;
}

void EPRoutingSlipEntry::setRoutingSlip(const std::shared_ptr<EPRoutingSlip>& slip) {
  routingSlip_ = slip;
  // Dynamic operands need the slip to find other entries; the literal kinds ignore the call. An
  // operand put in later through operands() gets no slip from this loop.
  for (auto& [name, operand] : operands_) {
    if (operand) operand->setRoutingSlip(slip);
  }
}

EPSagaValue EPRoutingSlipEntry::objectForKeyedSubscript(const std::string& operandName) const {
  auto it = operands_.find(operandName);
  // A missing operand and a null one both read as none.
  if (it == operands_.end() || !it->second) return {};
  return it->second->value();
}

EPTransactionRef EPRoutingSlipEntry::newTransaction() const {
  // A descriptor without a maker is treated like an unknown class.
  if (!transactionClass_ || !transactionClass_->make) return nullptr;
  return transactionClass_->make();
}

platform::DispatchQueueRef EPRoutingSlipEntry::queue() const {
  auto slip = routingSlip();
  return slip ? slip->queue() : nullptr;
}

void EPRoutingSlipEntry::persist() const {
  if (auto slip = routingSlip()) slip->persist();
}

std::string EPRoutingSlipEntry::description() const {
  std::string operands = "{";
  for (const auto& [name, operand] : operands_) {
    operands += platform::format(" %@ = %@;", name, operand);
  }
  // An empty map prints as {}, while one operand named a prints as { a = ...; }.
  operands += operands_.empty() ? "}" : " }";
  std::string errors = "(";
  for (size_t i = 0; i < errors_.size(); ++i) {
    errors += (i ? ", " : "") + errors_[i]->description();
  }
  errors += ")";
  return platform::format("%@: %@ %@(%@) %@", className(), transactionClassName_, name_, operands, errors);
}

void EPRoutingSlipEntry::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeString_forKey(name_, "name");
  coder.encodeString_forKey(transactionClassName_, "transactionClassName");
  // The slip link is not archived, so a restored entry needs setRoutingSlip again before its
  // dynamic operands resolve.
  coder.encodeDictionaryOfObjects_forKey(operands_, "operands");
  platform::Value::Array errors;
  for (const auto& error : errors_) errors.emplace_back(error);
  coder.encodeValue_forKey(platform::Value(std::move(errors)), "errors");
}

platform::SecureCodingRef EPRoutingSlipEntry::decode(platform::KeyedUnarchiver& coder) {
  auto name = coder.decodeStringForKey("name");
  auto className = coder.decodeStringForKey("transactionClassName");
  auto operands = coder.decodeDictionaryWithStringKeysOfObjectsOfClasses_forKey<EPSagaOperand>(
      EPSagaOperand::operandClasses(), "operands");
  auto errors = coder.decodeValueOfClasses_forKey({platform::ValueClass::kArray, platform::ValueClass::kError},
                                                  "errors");
  // Checked before the missing names, so a failure already recorded by one of the reads above is
  // not followed by a second one.
  if (coder.hasFailed()) return nullptr;
  if (!name || !className) {
    coder.failWithError(platform::Error::withDescription(
        platform::ArchiveError::kDomain, platform::ArchiveError::kIllTyped,
        "EPRoutingSlipEntry without a name or step class"));
    return nullptr;
  }
  // An unknown class name is kept as text so the file round-trips; it makes no step.
  auto entry = std::make_shared<EPRoutingSlipEntry>(*name, EPTransactionClassTable::shared().find(*className),
                                                    operands.value_or(Operands{}));
  entry->transactionClassName_ = *className;
  // Absent errors are accepted and leave the list empty; present ones must be an array.
  if (errors) {
    const auto* list = errors->asArray();
    if (!list) {
      coder.failWithError(platform::Error::withDescription(
          platform::ArchiveError::kDomain, platform::ArchiveError::kIllTyped, "EPRoutingSlipEntry errors not a list"));
      return nullptr;
    }
    for (const auto& error : *list) entry->addError(error.asError());
  }
  return entry;
}
