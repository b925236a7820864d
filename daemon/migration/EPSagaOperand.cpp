/*
 * Reads, prints and archives the operands of saga entries. A literal operand archives its own
 * value under one key, and its decode reports a failure to the coder and returns null when that
 * key is missing or unusable. A dynamic operand archives just two names and, when asked for its
 * value, goes through the slip to the named entry and on to that entry's operand, which may itself
 * be dynamic. That recursion is bounded by a depth counter.
 */
#include "daemon/migration/EPSagaOperand.h"

#include <mutex>

#include "daemon/migration/EPRoutingSlip.h"
#include "daemon/migration/EPRoutingSlipEntry.h"
#include "platform/runtime/format.h"

namespace {

platform::ErrorRef decodeError(const std::string& what) {
  return platform::Error::withDescription(platform::ArchiveError::kDomain, platform::ArchiveError::kIllTyped,
                                          what);
}

// A chain of dynamic operands that loops (it can come from a damaged file) would recurse
// without end; past this many links it reads as no value.
constexpr int kMaxDynamicDepth = 32;
// Counts the dynamic reads now nested on this thread, over all operands; per thread, so reads on
// other threads do not use up the limit.
thread_local int dynamicDepth = 0;

}  // namespace

EPSagaValue::EPSagaValue(platform::Value value) {
  // A null value leaves the variant at its first alternative, so isNone() is true and value()
  // gives nullptr.
  if (!value.isNull()) v_ = std::move(value);
}

std::optional<std::string> EPSagaValue::string() const {
  const auto* v = value();
  if (!v || !v->asString()) return std::nullopt;
  return *v->asString();
}

std::optional<platform::UUID> EPSagaValue::uuid() const {
  const auto* v = value();
  return v ? v->asUUID() : std::nullopt;
}

std::optional<bool> EPSagaValue::boolValue() const {
  const auto* v = value();
  if (!v) return std::nullopt;
  if (v->isBool()) return v->asBool();
  if (v->isInteger()) {
    // There is no result when the integer does not fit: 0 gives false, 5 gives true, and 2^63
    // takes the fallback below.
    auto n = v->asInt64();
    if (n) return *n != 0;
    return true;  // an unsigned value too large for int64 is not zero
  }
  return std::nullopt;
}

std::string EPSagaValue::description() const {
  // A string is given as its bare text, without going through Value's own description.
  if (const auto* v = value()) return v->isString() ? *v->asString() : v->description();
  if (const auto* d = diff()) return d->description();
  return "(null)";
}

std::string EPSagaOperand::description() const { return platform::format("%@: %@", className(), value()); }

const platform::ClassNames& EPSagaOperand::operandClasses() {
  // Entry decode passes this as its allow-list; keep it in step with registerArchivedClasses,
  // which registers the same classes.
  static const platform::ClassNames names{EPSagaOperandString::kClassName, EPSagaOperandUUID::kClassName,
                                          EPSagaOperandNumber::kClassName, EPSagaOperandDiff::kClassName,
                                          EPSagaOperandDynamic::kClassName};
  return names;
}

void EPSagaOperand::registerArchivedClasses() {
  // Repeated or concurrent calls register the classes once.
  static std::once_flag once;
  std::call_once(once, [] {
    auto& table = platform::ClassTable::shared();
    table.registerClass(EPSagaOperandString::kDescriptor);
    table.registerClass(EPSagaOperandUUID::kDescriptor);
    table.registerClass(EPSagaOperandNumber::kDescriptor);
    table.registerClass(EPSagaOperandDiff::kDescriptor);
    table.registerClass(EPSagaOperandDynamic::kDescriptor);
  });
}

void EPSagaOperandString::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeString_forKey(string_, "string");
}

platform::SecureCodingRef EPSagaOperandString::decode(platform::KeyedUnarchiver& coder) {
  auto string = coder.decodeStringForKey("string");
  if (!string) {
    coder.failWithError(decodeError("EPSagaOperandString without a string"));
    return nullptr;
  }
  return std::make_shared<EPSagaOperandString>(std::move(*string));
}

void EPSagaOperandUUID::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeUUID_forKey(uuid_, "uuid");
}

platform::SecureCodingRef EPSagaOperandUUID::decode(platform::KeyedUnarchiver& coder) {
  auto uuid = coder.decodeUUIDForKey("uuid");
  if (!uuid) {
    coder.failWithError(decodeError("EPSagaOperandUUID without a UUID"));
    return nullptr;
  }
  return std::make_shared<EPSagaOperandUUID>(*uuid);
}

void EPSagaOperandNumber::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeValue_forKey(number_, "number");
}

platform::SecureCodingRef EPSagaOperandNumber::decode(platform::KeyedUnarchiver& coder) {
  auto number = coder.decodeValueOfClasses_forKey({platform::ValueClass::kNumber}, "number");
  // The class filter asks just for a number, so the kind is checked here; boolValue() can read
  // both kinds that are let through.
  if (!number || !(number->isBool() || number->isInteger())) {
    coder.failWithError(decodeError("EPSagaOperandNumber without a boolean or integer"));
    return nullptr;
  }
  return std::make_shared<EPSagaOperandNumber>(std::move(*number));
}

void EPSagaOperandDiff::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeValue_forKey(diff_.value(), "diff");
}

platform::SecureCodingRef EPSagaOperandDiff::decode(platform::KeyedUnarchiver& coder) {
  auto value = coder.decodeValueForKey("diff");
  // A missing value and one that fromValue cannot turn into a diff end in the same failure.
  auto diff = value ? VKDeviceCollectionDiff::fromValue(*value) : std::nullopt;
  if (!diff) {
    coder.failWithError(decodeError("EPSagaOperandDiff without a device-collection diff"));
    return nullptr;
  }
  return std::make_shared<EPSagaOperandDiff>(std::move(*diff));
}

EPSagaValue EPSagaOperandDynamic::value() const {
  auto slip = routingSlip_.lock();
  // With A.x reading B.y and B.y reading A.x, calls entered at depths 0 to 31 each go one link
  // further; the next one sees 32 and returns none, which the callers pass back.
  if (!slip || dynamicDepth >= kMaxDynamicDepth) return {};
  auto entry = slip->objectForKeyedSubscript(entryName_);
  if (!entry) return {};
  // Raised after the early returns, so a read that stops there leaves the counter unchanged.
  ++dynamicDepth;
  EPSagaValue result = entry->objectForKeyedSubscript(operandName_);
  --dynamicDepth;
  return result;
}

std::string EPSagaOperandDynamic::description() const {
  // The value is read at this moment, so the text can change when the target operand does.
  return platform::format("%@: %@[%@] = %@", className(), entryName_, operandName_, value());
}

void EPSagaOperandDynamic::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeString_forKey(entryName_, "entryName");
  coder.encodeString_forKey(operandName_, "operandName");
}

platform::SecureCodingRef EPSagaOperandDynamic::decode(platform::KeyedUnarchiver& coder) {
  auto entryName = coder.decodeStringForKey("entryName");
  auto operandName = coder.decodeStringForKey("operandName");
  if (!entryName || !operandName) {
    coder.failWithError(decodeError("EPSagaOperandDynamic without its entry or operand name"));
    return nullptr;
  }
  return std::make_shared<EPSagaOperandDynamic>(std::move(*entryName), std::move(*operandName));
}
