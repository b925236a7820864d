/*
 * Builds terms events from protobuf records, writes them to and reads them from a keyed archive,
 * and prints them. encodeWithCoder and decode share their key strings, so a key changed in one
 * must change in the other. registerArchiveClass enters the descriptor that leads from the class
 * name to decode. The digest is computed only on request in setTermsDigest and from then on is
 * stored beside the text.
 */
#include "framework/veskregistry/VKTermsEvent.h"

#include "framework/veskregistry/VKPBTermsEvent.h"
#include "framework/veskregistry/VKRegistryFunctions.h"
#include "platform/runtime/date.h"
#include "platform/runtime/format.h"

// Copies the seven fields the record supplies; the digest, the writable flag and the logging
// process name keep their defaults and have to be set afterwards.
std::shared_ptr<VKTermsEvent> VKTermsEvent::eventWithProtobuf(const VKPBTermsEvent& record) {
  auto event = std::make_shared<VKTermsEvent>();
  event->termsText_ = record.termsText();
  event->eventType_ = record.eventType();
  event->eventDate_ = record.eventDate();
  event->acknowledgedDeviceName_ = record.acknowledgedDeviceName();
  event->acknowledgedDeviceSerialNumber_ = record.acknowledgedDeviceSerialNumber();
  event->displayDeviceName_ = record.displayDeviceName();
  event->displayDeviceSerialNumber_ = record.displayDeviceSerialNumber();
  return event;
}

platform::Data VKTermsEvent::digestFromData(const platform::Data& data) { return VKSHA256(data); }

void VKTermsEvent::setTermsDigest(bool on) {
  // Hashes the text as it is at this moment, so the text must be set first; a later setTermsText
  // leaves the old digest in place.
  if (on) termsDigest_ = digestFromData(platform::dataFromString(termsText_));
  else termsDigest_.reset();
}

void VKTermsEvent::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeString_forKey(termsText_, "termsText");
  coder.encodeInt64_forKey(eventType_, "eventType");
  coder.encodeDouble_forKey(eventDate_, "eventDate");
  coder.encodeString_forKey(acknowledgedDeviceName_, "acknowledgedDeviceName");
  coder.encodeString_forKey(acknowledgedDeviceSerialNumber_, "acknowledgedDeviceSerialNumber");
  coder.encodeString_forKey(displayDeviceName_, "displayDeviceName");
  coder.encodeString_forKey(displayDeviceSerialNumber_, "displayDeviceSerialNumber");
  // Written only when present, so that an event without a digest decodes to one without a digest
  // rather than to one with empty bytes.
  if (termsDigest_) coder.encodeData_forKey(*termsDigest_, "termsDigest");
  coder.encodeString_forKey(loggingProcessName_, "loggingProcessName");
}

std::shared_ptr<platform::SecureCoding> VKTermsEvent::decode(platform::KeyedUnarchiver& coder) {
  auto event = std::make_shared<VKTermsEvent>();
  // An absent string decodes as empty, so an absent string and an empty one look the same
  // afterwards.
  event->termsText_ = coder.decodeStringForKey("termsText").value_or("");
  event->eventType_ = coder.decodeInt64ForKey("eventType");
  event->eventDate_ = coder.decodeDoubleForKey("eventDate");
  event->acknowledgedDeviceName_ = coder.decodeStringForKey("acknowledgedDeviceName").value_or("");
  event->acknowledgedDeviceSerialNumber_ =
      coder.decodeStringForKey("acknowledgedDeviceSerialNumber").value_or("");
  event->displayDeviceName_ = coder.decodeStringForKey("displayDeviceName").value_or("");
  event->displayDeviceSerialNumber_ = coder.decodeStringForKey("displayDeviceSerialNumber").value_or("");
  event->termsDigest_ = coder.decodeDataForKey("termsDigest");
  event->loggingProcessName_ = coder.decodeStringForKey("loggingProcessName").value_or("");
  // One test after all the reads covers a failure in any of them; the partly filled event is then
  // dropped and the caller gets nullptr.
  if (coder.hasFailed()) return nullptr;
  return event;
}

void VKTermsEvent::registerArchiveClass() { platform::ClassTable::shared().registerClass(kDescriptor); }

std::string VKTermsEvent::description() const {
  return platform::format(
      "<VKTermsEvent type=%lld date=%@ acknowledged=%@ (%@) displayed=%@ (%@) digest=%@ process=%@ text=%@>",
      static_cast<long long>(eventType_), platform::Date(eventDate_).description(), acknowledgedDeviceName_,
      acknowledgedDeviceSerialNumber_, displayDeviceName_, displayDeviceSerialNumber_,
      termsDigest_ ? platform::hexString(*termsDigest_) : std::string("none"), loggingProcessName_, termsText_);
}

// The code is passed on unchecked; together with the domain it identifies the error.
platform::ErrorRef VKTermsAcknowledgementRegistry::errorWithEnum(int64_t code) {
  return platform::Error::make(kErrorDomain, code);
}
