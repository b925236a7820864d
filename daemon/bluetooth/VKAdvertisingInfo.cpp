/*
 * Decodes the eight-character text that a watch advertises: five characters of name, then three
 * digits, each looked up in VKAdvertisingAlphabet. The text is split into UTF-8 characters first,
 * so that the count is of characters and not of bytes. Malformed text, a wrong count or an unknown
 * digit rejects the whole payload, and VKAdvertisingInfoInteger then answers 0.
 */
#include "daemon/bluetooth/VKAdvertisingInfo.h"

#include <vector>

#include "framework/veskregistry/VKLogging.h"

namespace {

// Splits UTF-8 text into its characters; nullopt when it is not well-formed UTF-8.
std::optional<std::vector<std::string_view>> utf8Characters(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte in lead
    // position gives 0 and is refused.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    // The mask keeps the lead's value bits, 0x1F for two bytes. C3 A9 starts as 3, then (3 << 6) |
    // 0x29 makes 0xE9.
    uint32_t codePoint = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not characters.
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    if (codePoint < kMinimum[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
      return std::nullopt;
    // A view into the caller's text, which must outlive the result.
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace

int32_t VKAdvertisingDigitValue(std::string_view character) {
  auto characters = utf8Characters(character);
  if (!characters || characters->size() != 1) {
    vk_daemon_log()->logError("Tried to get rep of string rather than string-character");
    return VKAdvertisingDigitInvalid;
  }
  // A character of several bytes is well-formed but can be no digit, as the look-up compares a
  // single byte.
  if (character.size() != 1) return VKAdvertisingDigitInvalid;
  auto position = VKAdvertisingAlphabet.find(character[0]);
  return position == std::string_view::npos ? VKAdvertisingDigitInvalid : static_cast<int32_t>(position);
}

std::optional<platform::Value::Dictionary> VKAdvertisingInfoFromPayload(std::string_view payload) {
  auto characters = utf8Characters(payload);
  if (!characters || characters->size() != 8) {
    vk_daemon_log()->logError("Invalid Advertising Payload %@", std::string(payload));
    return std::nullopt;
  }
  const auto& c = *characters;
  // Measured in bytes from the start of the first character to the end of the fifth, since
  // characters differ in size: with one two-byte character the name part is 6 bytes.
  auto namePartLength = static_cast<size_t>(c[4].data() + c[4].size() - c[0].data());
  std::string name(c[0].data(), namePartLength);
  int32_t v = VKAdvertisingDigitValue(c[5]);
  int32_t m = VKAdvertisingDigitValue(c[6]);
  int32_t s = VKAdvertisingDigitValue(c[7]);
  if (v == VKAdvertisingDigitInvalid || m == VKAdvertisingDigitInvalid || s == VKAdvertisingDigitInvalid) {
    vk_daemon_log()->logError("Invalid Advertising Payload %@ - %@ %@ %@ %@", std::string(payload), name,
                              platform::Value(v), platform::Value(m), platform::Value(s));
    return std::nullopt;
  }
  return platform::Value::Dictionary{{platform::Value(VKAdvertisingInfoNameKey), platform::Value(name)},
                                     {platform::Value(VKAdvertisingInfoVersionKey), platform::Value(v)},
                                     {platform::Value(VKAdvertisingInfoSecondKey), platform::Value(m)},
                                     {platform::Value(VKAdvertisingInfoThirdKey), platform::Value(s)}};
}

int64_t VKAdvertisingInfoInteger(const std::optional<platform::Value::Dictionary>& info, const char* key) {
  if (!info) return 0;
  auto it = info->find(platform::Value(key));
  if (it == info->end()) return 0;
  // A missing key, a value that is no integer and a real 0 all look the same to the caller.
  return it->second.asInt64().value_or(0);
}
