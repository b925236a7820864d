#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/data.h"

namespace platform {

// Standard alphabet, padded. Decoding is strict: a bad length, a character outside the
// alphabet or misplaced padding gives nullopt.
std::string base64Encode(const Data& data);
std::optional<Data> base64Decode(std::string_view text);

}  // namespace platform
