/*
 * Holds the data of one terms event behind simple getters and setters, and ties it to keyed
 * archiving. className, encodeWithCoder and the descriptor with its decode function work together:
 * the name stored for an object has to lead back to decode. The setters are independent of one
 * another, so values derived from others, such as the digest, are refreshed only when asked for.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/archive.h"
#include "platform/runtime/data.h"

// A forward declaration is enough because the record is only taken by reference here; users of
// this header need not include the protobuf one.
class VKPBTermsEvent;

// One terms-acknowledgement event: which terms were shown on which device and
// acknowledged on which.
class VKTermsEvent : public platform::SecureCoding {
 public:
  VKTermsEvent() = default;
  static std::shared_ptr<VKTermsEvent> eventWithProtobuf(const VKPBTermsEvent& record);
  // The digest that identifies a terms text (SHA-256).
  static platform::Data digestFromData(const platform::Data& data);

  const std::string& termsText() const { return termsText_; }
  // Leaves the digest alone: after changing the text, call setTermsDigest(true) again to make the
  // two agree.
  void setTermsText(std::string text) { termsText_ = std::move(text); }
  int64_t eventType() const { return eventType_; }
  // Any 64-bit value is accepted and kept as it is.
  void _setEventType(int64_t type) { eventType_ = type; }
  // Seconds since 2001-01-01 00:00:00 UTC.
  double eventDate() const { return eventDate_; }
  void setEventDate(double date) { eventDate_ = date; }
  const std::string& acknowledgedDeviceName() const { return acknowledgedDeviceName_; }
  void setAcknowledgedDeviceName(std::string v) { acknowledgedDeviceName_ = std::move(v); }
  const std::string& acknowledgedDeviceSerialNumber() const { return acknowledgedDeviceSerialNumber_; }
  void setAcknowledgedDeviceSerialNumber(std::string v) { acknowledgedDeviceSerialNumber_ = std::move(v); }
  const std::string& displayDeviceName() const { return displayDeviceName_; }
  void setDisplayDeviceName(std::string v) { displayDeviceName_ = std::move(v); }
  const std::string& displayDeviceSerialNumber() const { return displayDeviceSerialNumber_; }
  void setDisplayDeviceSerialNumber(std::string v) { displayDeviceSerialNumber_ = std::move(v); }

  // With YES the event carries the digest of its terms text; with NO none.
  void setTermsDigest(bool on);
  const std::optional<platform::Data>& termsDigest() const { return termsDigest_; }
  bool isWritable() const { return writable_; }
  void setWritable(bool writable) { writable_ = writable; }
  const std::string& loggingProcessName() const { return loggingProcessName_; }
  void _setLoggingProcessName(std::string name) { loggingProcessName_ = std::move(name); }

  std::string className() const override { return "VKTermsEvent"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  // The name must equal what className() returns. decode has to be declared above this line, since
  // the initializer of a static member sees only earlier declarations.
  static constexpr platform::ClassDescriptor kDescriptor{"VKTermsEvent", &decode};
  // Adds the class to the shared class table; harmless to repeat.
  static void registerArchiveClass();

  std::string description() const;

 private:
  std::string termsText_;
  int64_t eventType_ = 0;
  // The default 0 is itself a valid date, midnight UTC on 2001-01-01, so an unset date cannot be
  // told from that one.
  double eventDate_ = 0;
  std::string acknowledgedDeviceName_;
  std::string acknowledgedDeviceSerialNumber_;
  std::string displayDeviceName_;
  std::string displayDeviceSerialNumber_;
  // Empty means that no digest was asked for; the digest of an empty text is still a full 32
  // bytes.
  std::optional<platform::Data> termsDigest_;
  // Not archived, so a decoded event starts out with false whatever the encoded one had.
  bool writable_ = false;
  std::string loggingProcessName_;
};

// Errors of the terms-acknowledgement service.
class VKTermsAcknowledgementRegistry {
 public:
  static constexpr const char* kErrorDomain = "com.orvix.veskregistry.termsacknowledgement";
  static platform::ErrorRef errorWithEnum(int64_t code);
};
