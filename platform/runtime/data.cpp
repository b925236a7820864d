/*
 * Writes each byte as two hex digits, high nibble first, so 0x0a becomes "0a".
 */
#include "platform/runtime/data.h"

namespace platform {

std::string hexString(const Data& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace platform
