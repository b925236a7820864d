#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/error.h"
#include "platform/runtime/value.h"

namespace platform {

// The tagged JSON form of a Value tree, used by the preferences files and the registry
// store. Every node is an object {"t": type, "v": payload}, so widths, signedness and the
// difference between a set, an array and a dictionary survive a round trip:
//   null (no "v"), bool, i8 i16 i32 i64 u8 u16 u32 u64 (JSON integer), f32 f64 (JSON
//   number, or "nan" / "inf" / "-inf"), str, data (lower-case hex), date (seconds since
//   2001), uuid (canonical text), error ({"domain", "code", "userInfo"}), array, set
//   (arrays of nodes), dict (array of [key node, value node] pairs, in key order).
// Encoding is deterministic.
std::string encodeValueJSON(const Value& value);

// Decodes what encodeValueJSON wrote. A malformed, truncated or ill-typed input, or one
// nested deeper than 200 levels, yields false and a reason, never an exception.
bool decodeValueJSON(std::string_view text, Value& out, std::string& reason);

}  // namespace platform
