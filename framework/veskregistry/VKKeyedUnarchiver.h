#pragma once

#include <memory>
#include <string_view>

#include "platform/runtime/archive.h"

// Decodes keyed archives with secure coding: the root object, and every object within
// it, must be of a class the call allows. Used for the files of earlier releases.
class VKKeyedUnarchiver {
 public:
  static platform::SecureCodingRef unarchivedObjectOfClasses_fromData(
      const platform::ClassNames& allowed, const platform::Data& data,
      platform::ErrorRef* error = nullptr) {
    return platform::KeyedUnarchiver::unarchivedObjectOfClasses(allowed, data, error);
  }
  // `context`: what the decoded classes are made with beyond the archive (none by default).
  template <typename T>
  static std::shared_ptr<T> unarchivedObjectOfClass_fromData(std::string_view className,
                                                             const platform::Data& data,
                                                             platform::ErrorRef* error = nullptr,
                                                             const platform::DecodingContext* context = nullptr) {
    return platform::KeyedUnarchiver::unarchivedObjectOfClass<T>(className, data, error,
                                                                 platform::ClassTable::shared(), context);
  }
};
