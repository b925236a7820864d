#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/data.h"

// Standard alphabet, padded, no line breaks.
std::string QDAssistantBase64Encode(const platform::Data& data);
// Strict standard decoding: the whole text must be padded base64 of the standard
// alphabet, nothing else (no white space); nullopt otherwise.
std::optional<platform::Data> QDAssistantBase64Decode(std::string_view text);
