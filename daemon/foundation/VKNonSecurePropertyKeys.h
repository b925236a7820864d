#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/veskregistry/VKPropertyClasses.h"
#include "platform/runtime/archive.h"

// YES exactly for the device-property keys whose values the registry's device
// collection may hold as they are. Every other key, known or not, is secure: its value
// goes to the secure property store and only a placeholder stays in the collection.
bool isNonSecureDeviceProperty(std::string_view key);

// The classes an archive of property values may contain. With nothing: the one shared set of the eleven decodable classes, the same object on
// every call. With a list: a new set holding those eleven and the list's classes.
std::shared_ptr<const platform::ClassNames> VKClassesForPropertiesWithArray();
std::shared_ptr<platform::ClassNames> VKClassesForPropertiesWithArray(
    const std::vector<std::string>& classes);
