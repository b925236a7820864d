#pragma once

// The short local name a device advertises while it takes part in pairing: 8 characters,
// a 5-character name part and three small numbers, each one character of the
// advertising alphabet. Only decoded here; the watch never builds such names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/value.h"

// Keys of the decoded form.
inline constexpr const char* VKAdvertisingInfoNameKey = "n";
inline constexpr const char* VKAdvertisingInfoVersionKey = "v";  // pairing version
inline constexpr const char* VKAdvertisingInfoSecondKey = "m";
inline constexpr const char* VKAdvertisingInfoThirdKey = "s";

// The 62 characters of the advertising alphabet, a character's value being its position.
// Every peer that builds advertised names uses this order.
inline constexpr std::string_view VKAdvertisingAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// What VKAdvertisingDigitValue answers for anything that is not one alphabet character.
inline constexpr int32_t VKAdvertisingDigitInvalid = 2147483647;

// The value of a one-character string; VKAdvertisingDigitInvalid otherwise (a string of
// another length is also logged).
int32_t VKAdvertisingDigitValue(std::string_view character);

// {"n": name part, "v", "m", "s": numbers}, or nullopt (logged) when the payload is not
// 8 characters or one of its numbers is not an alphabet character. Characters are counted
// as UTF-8 code points; bytes that are not UTF-8 make the payload invalid.
std::optional<platform::Value::Dictionary> VKAdvertisingInfoFromPayload(std::string_view payload);

// One number of a decoded payload by key, 0 when the payload did not decode.
int64_t VKAdvertisingInfoInteger(const std::optional<platform::Value::Dictionary>& info, const char* key);
