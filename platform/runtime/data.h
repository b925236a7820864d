#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// An immutable-by-convention byte buffer.
using Data = std::vector<uint8_t>;

inline Data dataFromString(std::string_view s) { return Data(s.begin(), s.end()); }
inline std::string stringFromData(const Data& d) { return std::string(d.begin(), d.end()); }

// Lower-case hex, no separators; used by descriptions, never for secrets in logs.
std::string hexString(const Data& data);

}  // namespace platform
