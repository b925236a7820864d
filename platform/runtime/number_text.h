#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// A whole decimal integer: an optional '-' and digits, nothing before or after, within
// range. Text from outside (server records, account properties) is read with this.
inline std::optional<int64_t> parseInt64(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace platform
