#pragma once

// Names of the value classes that device-property values are made of, as archives and
// class allow-lists name them.
inline constexpr const char* VKPropertyClassUUID = "UUID";
inline constexpr const char* VKPropertyClassNumber = "Number";
inline constexpr const char* VKPropertyClassString = "String";
inline constexpr const char* VKPropertyClassDictionary = "Dictionary";
inline constexpr const char* VKPropertyClassDate = "Date";
inline constexpr const char* VKPropertyClassSet = "Set";
inline constexpr const char* VKPropertyClassError = "Error";
inline constexpr const char* VKPropertyClassData = "Data";
inline constexpr const char* VKPropertyClassBoxedValue = "BoxedValue";
inline constexpr const char* VKPropertyClassArray = "Array";
inline constexpr const char* VKPropertyClassNull = "Null";
