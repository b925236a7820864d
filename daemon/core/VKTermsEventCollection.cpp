/*
 * Holds the terms events in the order they were added and turns them into a keyed archive and
 * back. The digest setting lives on the collection and is pushed into its events, both as they are
 * added and when the setting changes. Reading an archive goes through collectionFromData, which
 * registers the classes and then lets the unarchiver call decode.
 */
#include "daemon/core/VKTermsEventCollection.h"

void VKTermsEventCollection::addObject(const std::shared_ptr<VKTermsEvent>& event) {
  // A null event is dropped without marking the log dirty, so it causes no save.
  if (!event) return;
  event->setTermsDigest(termsDigests_);
  events_.push_back(event);
  dirty_ = true;
}

void VKTermsEventCollection::setTermsDigests(bool on) {
  termsDigests_ = on;
  // The events are shared objects, so other holders see the change too. The dirty flag stays as it
  // was.
  for (const auto& event : events_) event->setTermsDigest(on);
}

void VKTermsEventCollection::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeArrayOfObjects_forKey(events_, "events");
}

std::shared_ptr<platform::SecureCoding> VKTermsEventCollection::decode(platform::KeyedUnarchiver& coder) {
  auto events = coder.decodeArrayOfObjectsOfClasses_forKey<VKTermsEvent>(platform::ClassNames{"VKTermsEvent"}, "events");
  // A failed decode gives no collection at all, while an archive without an events array gives an
  // empty one.
  if (coder.hasFailed()) return nullptr;
  auto collection = std::make_shared<VKTermsEventCollection>();
  if (events) collection->events_ = std::move(*events);
  // Digests are written for the reader's sake; in memory the log keeps none.
  for (const auto& event : collection->events_) event->setTermsDigest(false);
  return collection;
}

void VKTermsEventCollection::registerArchiveClasses() {
  VKTermsEvent::registerArchiveClass();
  platform::ClassTable::shared().registerClass(kDescriptor);
}

std::shared_ptr<VKTermsEventCollection> VKTermsEventCollection::collectionFromData(const platform::Data& data,
                                                                                   platform::ErrorRef* error) {
  registerArchiveClasses();
  return platform::KeyedUnarchiver::unarchivedObjectOfClass<VKTermsEventCollection>("VKTermsEventCollection", data,
                                                                                   error);
}

std::string VKTermsEventCollection::description() const {
  std::string text = "VKTermsEventCollection {\n";
  for (const auto& event : events_) text += "\t" + event->description() + "\n";
  text += "}\n";
  return text;
}
