#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// For a large file of records: decodes the encoder's own form, handing each entry of the
// dictionary reached from the root by the string keys `path` to `sink` as soon as it is
// read instead of keeping it (that dictionary is empty in `out`), so the whole tree
// never stands in memory beside what the sink makes of it. Each entry's item must be a
// dictionary keyed by strings, and comes as such, its fields read straight into it. False
// when the text is in any other form, malformed or not, an item is not such a
// dictionary, or the sink refused an entry: the caller then starts over with
// decodeValueJSON.
using StringKeyedDictionary = std::map<std::string, Value, std::less<>>;
using ValueJSONRecordSink = std::function<bool(Value key, StringKeyedDictionary fields)>;
bool decodeValueJSONStreaming(std::string_view text, const std::vector<std::string>& path,
                              const ValueJSONRecordSink& sink, Value& out);

// The same through a JSON document tree: slower and several times the text in memory.
// decodeValueJSON falls back on it for anything but the encoder's own form; tests hold
// the two to the same results.
namespace value_json_detail {
std::string encodeWithTree(const Value& value);
bool decodeWithTree(std::string_view text, Value& out, std::string& reason);
}  // namespace value_json_detail

}  // namespace platform
