#pragma once

#include "platform/runtime/archive.h"

// Names of the value classes that device-property values are made of, as archive
// allow-lists name them. The boxed value (a boxed size) is an object class of its own.
inline constexpr const char* VKPropertyClassUUID = platform::ValueClass::kUUID;
inline constexpr const char* VKPropertyClassNumber = platform::ValueClass::kNumber;
inline constexpr const char* VKPropertyClassString = platform::ValueClass::kString;
inline constexpr const char* VKPropertyClassDictionary = platform::ValueClass::kDictionary;
inline constexpr const char* VKPropertyClassDate = platform::ValueClass::kDate;
inline constexpr const char* VKPropertyClassSet = platform::ValueClass::kSet;
inline constexpr const char* VKPropertyClassError = platform::ValueClass::kError;
inline constexpr const char* VKPropertyClassData = platform::ValueClass::kData;
inline constexpr const char* VKPropertyClassBoxedValue = "BoxedValue";
inline constexpr const char* VKPropertyClassArray = platform::ValueClass::kArray;
inline constexpr const char* VKPropertyClassNull = platform::ValueClass::kNull;
