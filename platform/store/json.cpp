/*
 * Converts between JSON text and Value trees, and walks dotted key paths through such trees.
 * Decoding scans the raw text for nesting depth, parses it without exceptions, then copies the
 * parsed tree into a Value; encoding builds a JSON tree from the Value and dumps it. Both
 * conversions recurse under the same depth limit and report failure by returning false, which the
 * public functions turn into nullopt and an error.
 */
#include "platform/store/json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace platform::store {

namespace {

using nlohmann::json;
constexpr int kMaxDepth = 200;

ErrorRef jsonError(int64_t code, std::string text) {
  return Error::withDescription(kJSONErrorDomain, code, std::move(text));
}

bool toValue(const json& j, int depth, Value& out) {
  // The root is depth 0, so a number inside 200 nested arrays sits at depth 200 and still passes.
  if (depth > kMaxDepth) return false;
  switch (j.type()) {
    case json::value_t::null: out = Value(); return true;
    case json::value_t::boolean: out = Value(j.get<bool>()); return true;
    case json::value_t::number_integer: out = Value(j.get<int64_t>()); return true;
    case json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // The parser types non-negative integers as unsigned, so an ordinary 5 arrives here and is
      // stored as signed. Only values above 9223372036854775807 stay unsigned.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out = Value(static_cast<int64_t>(u));
      else out = Value(u);
      return true;
    }
    case json::value_t::number_float: {
      double d = j.get<double>();
      if (!std::isfinite(d)) return false;  // an out-of-range literal such as 1e999
      out = Value(d);
      return true;
    }
    case json::value_t::string: out = Value(j.get<std::string>()); return true;
    case json::value_t::array: {
      Value::Array a;
      a.reserve(j.size());
      for (const auto& e : j) {
        Value v;
        // One bad element fails the whole conversion; out is not assigned for this array, so no
        // partial list is handed back.
        if (!toValue(e, depth + 1, v)) return false;
        a.push_back(std::move(v));
      }
      out = Value(std::move(a));
      return true;
    }
    case json::value_t::object: {
      Value::Dictionary d;
      for (auto it = j.begin(); it != j.end(); ++it) {
        Value v;
        if (!toValue(it.value(), depth + 1, v)) return false;
        d[Value(it.key())] = std::move(v);
      }
      out = Value(std::move(d));
      return true;
    }
    default: return false;
  }
}

bool toJSON(const Value& v, int depth, json& out) {
  if (depth > kMaxDepth) return false;
  switch (v.type()) {
    case Value::Type::Null: out = nullptr; return true;
    case Value::Type::Bool: out = *v.asBool(); return true;
    // Kept apart from the other integers because its upper half does not fit in the int64_t they
    // go through.
    case Value::Type::UInt64: out = *v.asUInt64(); return true;
    case Value::Type::Int8: case Value::Type::Int16: case Value::Type::Int32: case Value::Type::Int64:
    case Value::Type::UInt8: case Value::Type::UInt16: case Value::Type::UInt32:
      out = *v.asInt64(); return true;
    case Value::Type::Float: case Value::Type::Double: {
      double d = *v.asDouble();
      // JSON has no spelling for NaN or infinity, so they fail here instead of being dumped as
      // null.
      if (!std::isfinite(d)) return false;
      out = d;
      return true;
    }
    case Value::Type::String: out = *v.asString(); return true;
    case Value::Type::Array: {
      out = json::array();
      for (const auto& e : *v.asArray()) {
        json j;
        if (!toJSON(e, depth + 1, j)) return false;
        out.push_back(std::move(j));
      }
      return true;
    }
    case Value::Type::Dictionary: {
      out = json::object();
      for (const auto& [k, e] : *v.asDictionary()) {
        // Fails rather than converting the key: turning a number 1 into "1" could collide with a
        // string key "1".
        if (!k.isString()) return false;
        json j;
        if (!toJSON(e, depth + 1, j)) return false;
        out[*k.asString()] = std::move(j);
      }
      return true;
    }
    default: return false;
  }
}

// Rejects deep nesting before the parser's own recursion can exhaust the stack.
bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    // Brackets inside a string are text and must not count. An escaped quote does not end the
    // string, so the character after a backslash is skipped.
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') { if (++depth > kMaxDepth) return false; }
    else if (c == ']' || c == '}') --depth;
  }
  return true;
}

}  // namespace

std::optional<Value> decodeJSON(std::string_view text, ErrorRef* error) {
  if (!nestingWithinLimit(text)) {
    if (error) *error = jsonError(kJSONErrorMalformed, "JSON nested too deeply");
    return std::nullopt;
  }
  // The last argument turns exceptions off; malformed text comes back as a discarded value, tested
  // below.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  Value out;
  if (j.is_discarded() || !toValue(j, 0, out)) {
    if (error) *error = jsonError(kJSONErrorMalformed, "malformed JSON");
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> encodeJSON(const Value& value, ErrorRef* error) {
  json j;
  if (!toJSON(value, 0, j)) {
    if (error) *error = jsonError(kJSONErrorInvalidValue, "value cannot be written as JSON");
    return std::nullopt;
  }
  // An indent of -1 gives one line. The replace handler writes U+FFFD for invalid UTF-8, where the
  // default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Value> valueForKeyPath(const Value& root, std::string_view keyPath) {
  Value current = root;
  size_t start = 0;
  while (true) {
    size_t dot = keyPath.find('.', start);
    std::string key(keyPath.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // A list is mapped, not indexed: "id" on [{"id":1},{},{"id":2}] gives [1,2]. When no element
    // has the member the result is an empty list, not nullopt, and the walk goes on from it.
    if (const auto* array = current.asArray()) {
      Value::Array collected;
      for (const auto& e : *array) {
        if (const Value* m = e.get(key)) collected.push_back(*m);
      }
      current = Value(std::move(collected));
    } else {
      const Value* m = current.get(key);
      if (!m) return std::nullopt;
      current = *m;
    }
    // The test comes after the lookup, so the last component is resolved too. A path without dots
    // takes one pass, and an empty path looks up the key "".
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return current;
}

}  // namespace platform::store
