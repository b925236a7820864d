/*
 * Reads fields out of replies for printing and converts values to JSON and back. The small readers
 * never fail: a missing or mistyped field becomes a fixed fallback, so the text for a person can
 * be put together without checks. toJSON and fromJSON walk nested values recursively, but they are
 * not exact inverses, because data, dates and errors have no JSON type of their own.
 */
#include "tools/vesk-phone/output.h"

#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/uuid.h"

using platform::Value;

namespace vesk_phone {

// Missing, not a string and truly empty all give the same empty text.
std::string text(const Value& reply, const char* key) {
  const Value* v = reply.get(key);
  return v && v->asString() ? *v->asString() : std::string();
}
// "?" keeps an absent number apart from a real 0.
std::string integerText(const Value& reply, const char* key) {
  const Value* v = reply.get(key);
  return v && v->asInt64() ? std::to_string(*v->asInt64()) : std::string("?");
}
bool flag(const Value& reply, const char* key) {
  const Value* v = reply.get(key);
  return v && v->asBool().value_or(false);
}
// Items that are not strings are shown by their description, so none is dropped.
std::string joined(const Value* list) {
  std::string out;
  if (!list || !list->asArray()) return out;
  for (const auto& item : *list->asArray()) {
    if (!out.empty()) out += ", ";
    out += item.asString() ? *item.asString() : item.description();
  }
  return out;
}

// Accepts both letter cases: "fF" is 15 * 16 + 15 = 255. Empty text gives empty data, which is a
// success; an odd length or any other character, spaces included, gives nothing.
std::optional<platform::Data> dataFromHex(const std::string& text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) return std::nullopt;
  platform::Data out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return out;
}

nlohmann::json toJSON(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return *value.asBool();
    case Value::Type::String: return *value.asString();
    case Value::Type::Data: return platform::hexString(*value.asData());
    case Value::Type::UUID: return value.asUUID()->string();
    // A plain number of seconds from the reference date, which fromJSON would bring back as a
    // number and not as a date.
    case Value::Type::Date: return value.asDate()->timeIntervalSinceReferenceDate();
    case Value::Type::Error: {
      auto error = value.asError();
      return {{"domain", error->domain()}, {"code", error->code()}, {"description", error->localizedDescription()}};
    }
    case Value::Type::Array:
    case Value::Type::Set: {
      nlohmann::json out = nlohmann::json::array();
      // Arrays and sets share this case, and only the accessor that matches the type yields a
      // pointer. Both come out as a JSON list.
      if (const auto* a = value.asArray()) for (const auto& item : *a) out.push_back(toJSON(item));
      if (const auto* s = value.asSet()) for (const auto& item : *s) out.push_back(toJSON(item));
      return out;
    }
    case Value::Type::Dictionary: {
      nlohmann::json out = nlohmann::json::object();
      // JSON keys must be text, so other keys are replaced by their description.
      for (const auto& [key, item] : *value.asDictionary())
        out[key.asString() ? *key.asString() : key.description()] = toJSON(item);
      return out;
    }
    default:
      // Integers are tried before double, which cannot hold every value above 2^53 exactly. The
      // unsigned attempt takes those too large for int64.
      if (value.isInteger()) {
        if (auto n = value.asInt64()) return *n;
        if (auto n = value.asUInt64()) return *n;
      }
      if (auto d = value.asDouble()) return *d;
      return value.description();
  }
}

// Signed and unsigned numbers keep their 64-bit kind. Hex text stays a string, since nothing in
// the JSON marks it as data, and null becomes an empty value.
Value fromJSON(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean: return Value(json.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(json.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Value(json.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return Value(json.get<double>());
    case nlohmann::json::value_t::string: return Value(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::Array out;
      for (const auto& item : json) out.push_back(fromJSON(item));
      return Value(std::move(out));
    }
    case nlohmann::json::value_t::object: {
      Value::Dictionary out;
      for (const auto& [key, item] : json.items()) out[Value(key)] = fromJSON(item);
      return Value(std::move(out));
    }
    default: return Value();
  }
}

}  // namespace vesk_phone
