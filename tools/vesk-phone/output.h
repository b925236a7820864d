#pragma once

// How vesk-phone shows what the watch's side answered: words for a person, JSON for a
// script.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/runtime/data.h"

#include "platform/runtime/value.h"

namespace vesk_phone {

std::string text(const platform::Value& reply, const char* key);
std::string integerText(const platform::Value& reply, const char* key);
bool flag(const platform::Value& reply, const char* key);
std::string joined(const platform::Value* list);

// Hexadecimal text as bytes (two digits a byte), or nothing.
std::optional<platform::Data> dataFromHex(const std::string& text);

// The reply as plain JSON: data as hex, identifiers as text, errors as their parts.
nlohmann::json toJSON(const platform::Value& value);
// JSON back into a value: objects become dictionaries, numbers 64-bit integers or doubles.
platform::Value fromJSON(const nlohmann::json& json);

}  // namespace vesk_phone
