/*
 * Gives saga steps one way to read their inputs, whatever kind of operand holds them. An entry
 * maps names to EPSagaOperand objects and calls value(), which returns an EPSagaValue; the caller
 * then asks that for the type it needs and gets nullopt or nullptr on a mismatch. Literal operands
 * take no notice of the slip, while a dynamic one must be given it through setRoutingSlip before
 * it can answer. Each concrete class carries a kDescriptor that pairs its archive name with its
 * decode function.
 */
#pragma once

// Named inputs and outputs of a saga entry. Four kinds carry a literal value; the dynamic
// kind reads another entry's operand each time it is asked, so a later step sees what an
// earlier one produced once it exists.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "framework/veskregistry/VKDeviceCollection.h"
#include "platform/runtime/archive.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/value.h"

// A forward declaration is enough here, since the slip appears just in smart pointers; the lookup
// through it is in the .cpp, which includes the full type.
class EPRoutingSlip;

// What an operand answers: nothing, a plain value (string, UUID or number) or a diff.
class EPSagaValue {
 public:
  // The variant starts at monostate, so a default object is none.
  EPSagaValue() = default;
  EPSagaValue(platform::Value value);  // a null value is none
  // Both converting constructors are implicit so that a value() override can return its member or
  // a platform::Value directly.
  EPSagaValue(VKDeviceCollectionDiff diff) : v_(std::move(diff)) {}

  bool isNone() const { return std::holds_alternative<std::monostate>(v_); }
  // Points into this object: keep the EPSagaValue in a variable while using the result, since
  // operands return it as a temporary.
  const platform::Value* value() const { return std::get_if<platform::Value>(&v_); }
  const VKDeviceCollectionDiff* diff() const { return std::get_if<VKDeviceCollectionDiff>(&v_); }
  std::optional<std::string> string() const;
  std::optional<platform::UUID> uuid() const;
  // A boolean or integer number read as a flag; nullopt for anything else.
  std::optional<bool> boolValue() const;

  std::string description() const;
  // Equal when both hold the same alternative with equal contents; two none values are equal.
  bool operator==(const EPSagaValue&) const = default;

 private:
  std::variant<std::monostate, platform::Value, VKDeviceCollectionDiff> v_;
};

class EPSagaOperand : public platform::SecureCoding {
 public:
  virtual EPSagaValue value() const = 0;
  // The literal kinds inherit this and the empty setter below, so an entry can pass its slip to
  // its operands without checking their kind.
  virtual std::shared_ptr<EPRoutingSlip> routingSlip() const { return nullptr; }
  virtual void setRoutingSlip(const std::shared_ptr<EPRoutingSlip>&) {}
  virtual std::string description() const;

  // The five operand classes, the allow-list of an entry's "operands".
  static const platform::ClassNames& operandClasses();
  // Puts the concrete classes' descriptors in the shared class table; calls after the first do
  // nothing.
  static void registerArchivedClasses();
};

using EPSagaOperandRef = std::shared_ptr<EPSagaOperand>;

// Literal text, fixed at construction; value() wraps a copy of it.
class EPSagaOperandString final : public EPSagaOperand {
 public:
  static constexpr const char* kClassName = "EPSagaOperandString";
  explicit EPSagaOperandString(std::string string) : string_(std::move(string)) {}
  static std::shared_ptr<EPSagaOperandString> initWithString(std::string string) {
    return std::make_shared<EPSagaOperandString>(std::move(string));
  }
  const std::string& string() const { return string_; }
  EPSagaValue value() const override { return platform::Value(string_); }
  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static platform::SecureCodingRef decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

 private:
  std::string string_;
};

// Literal UUID, fixed at construction; the caller gets it back through EPSagaValue::uuid().
class EPSagaOperandUUID final : public EPSagaOperand {
 public:
  static constexpr const char* kClassName = "EPSagaOperandUUID";
  explicit EPSagaOperandUUID(platform::UUID uuid) : uuid_(uuid) {}
  static std::shared_ptr<EPSagaOperandUUID> initWithUUID(platform::UUID uuid) {
    return std::make_shared<EPSagaOperandUUID>(uuid);
  }
  const platform::UUID& uuid() const { return uuid_; }
  EPSagaValue value() const override { return platform::Value(uuid_); }
  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static platform::SecureCodingRef decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

 private:
  platform::UUID uuid_;
};

// A boolean or an integer.
class EPSagaOperandNumber final : public EPSagaOperand {
 public:
  static constexpr const char* kClassName = "EPSagaOperandNumber";
  // The caller must pass a boolean or an integer: nothing is checked here, and decode refuses
  // other values.
  explicit EPSagaOperandNumber(platform::Value number) : number_(std::move(number)) {}
  static std::shared_ptr<EPSagaOperandNumber> initWithNumber(platform::Value number) {
    return std::make_shared<EPSagaOperandNumber>(std::move(number));
  }
  const platform::Value& number() const { return number_; }
  EPSagaValue value() const override { return number_; }
  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static platform::SecureCodingRef decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

 private:
  platform::Value number_;
};

// Literal diff. Its value() fills the diff alternative, so the plain readers string(), uuid() and
// boolValue() give nullopt for it and the caller has to use diff().
class EPSagaOperandDiff final : public EPSagaOperand {
 public:
  static constexpr const char* kClassName = "EPSagaOperandDiff";
  explicit EPSagaOperandDiff(VKDeviceCollectionDiff diff) : diff_(std::move(diff)) {}
  static std::shared_ptr<EPSagaOperandDiff> initWithDiff(VKDeviceCollectionDiff diff) {
    return std::make_shared<EPSagaOperandDiff>(std::move(diff));
  }
  const VKDeviceCollectionDiff& diff() const { return diff_; }
  EPSagaValue value() const override { return diff_; }
  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static platform::SecureCodingRef decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

 private:
  VKDeviceCollectionDiff diff_;
};

// Reads operand `operandName` of the slip's entry `entryName` anew on every call.
class EPSagaOperandDynamic final : public EPSagaOperand {
 public:
  static constexpr const char* kClassName = "EPSagaOperandDynamic";
  // Neither name is checked here; while the entry or operand does not exist, value() returns none.
  EPSagaOperandDynamic(std::string entryName, std::string operandName)
      : entryName_(std::move(entryName)), operandName_(std::move(operandName)) {}
  static std::shared_ptr<EPSagaOperandDynamic> initWithEntryName_operandName(std::string entryName,
                                                                            std::string operandName) {
    return std::make_shared<EPSagaOperandDynamic>(std::move(entryName), std::move(operandName));
  }
  const std::string& entryName() const { return entryName_; }
  const std::string& operandName() const { return operandName_; }
  EPSagaValue value() const override;
  // Null before a slip is set and after the slip is destroyed.
  std::shared_ptr<EPRoutingSlip> routingSlip() const override { return routingSlip_.lock(); }
  void setRoutingSlip(const std::shared_ptr<EPRoutingSlip>& slip) override { routingSlip_ = slip; }
  std::string description() const override;
  std::string className() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static platform::SecureCodingRef decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{kClassName, &decode};

 private:
  // Names rather than pointers, so the target may be created or replaced after this operand, and
  // the link can be archived as text.
  std::string entryName_;
  std::string operandName_;
  // Weak so that an operand does not keep its slip alive; value() locks it for the length of one
  // read.
  std::weak_ptr<EPRoutingSlip> routingSlip_;
};
