#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/veskregistry/VKTermsEvent.h"
#include "platform/runtime/archive.h"
#include "platform/runtime/data.h"

// The terms event log in memory, oldest event first.
class VKTermsEventCollection : public platform::SecureCoding {
 public:
  using Events = std::vector<std::shared_ptr<VKTermsEvent>>;

  VKTermsEventCollection() = default;

  // Gives the event its text digest when termsDigests() is on and none otherwise,
  // appends it and marks the log dirty.
  void addObject(const std::shared_ptr<VKTermsEvent>& event);
  const std::shared_ptr<VKTermsEvent>& objectAtIndex(size_t index) const { return events_.at(index); }
  size_t count() const { return events_.size(); }
  const Events& events() const { return events_; }
  Events::const_iterator begin() const { return events_.begin(); }
  Events::const_iterator end() const { return events_.end(); }
  Events::const_reverse_iterator rbegin() const { return events_.rbegin(); }
  Events::const_reverse_iterator rend() const { return events_.rend(); }

  bool termsDigests() const { return termsDigests_; }
  // Applies the flag to every event at once.
  void setTermsDigests(bool on);
  bool dirty() const { return dirty_; }
  void setDirty(bool dirty) { dirty_ = dirty; }

  std::string className() const override { return "VKTermsEventCollection"; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> decode(platform::KeyedUnarchiver& coder);
  static constexpr platform::ClassDescriptor kDescriptor{"VKTermsEventCollection", &decode};
  // Adds this class and VKTermsEvent to the shared class table; harmless to repeat.
  static void registerArchiveClasses();

  // The log file's decoder: only a collection of terms events is accepted.
  static std::shared_ptr<VKTermsEventCollection> collectionFromData(const platform::Data& data,
                                                                    platform::ErrorRef* error);

  std::string description() const;

 private:
  Events events_;
  bool termsDigests_ = false;
  bool dirty_ = false;
};
