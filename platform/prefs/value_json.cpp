#include "platform/prefs/value_json.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace platform {
namespace {

using json = nlohmann::json;
constexpr int kMaximumDepth = 200;

json encodeFloating(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return d;
}

bool isValidUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    if (n == 4 || (n && i + n >= s.size())) return false;
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

json node(const char* type, json payload) {
  json j = json::object();
  j["t"] = type;
  j["v"] = std::move(payload);
  return j;
}

json encode(const Value& v) {
  using T = Value::Type;
  switch (v.type()) {
    case T::Null: return json{{"t", "null"}};
    case T::Bool: return node("bool", *v.asBool());
    case T::Int8: return node("i8", *v.asInt64());
    case T::Int16: return node("i16", *v.asInt64());
    case T::Int32: return node("i32", *v.asInt64());
    case T::Int64: return node("i64", *v.asInt64());
    case T::UInt8: return node("u8", *v.asUInt64());
    case T::UInt16: return node("u16", *v.asUInt64());
    case T::UInt32: return node("u32", *v.asUInt64());
    case T::UInt64: return node("u64", *v.asUInt64());
    case T::Float: return node("f32", encodeFloating(*v.asDouble()));
    case T::Double: return node("f64", encodeFloating(*v.asDouble()));
    case T::String:
      // JSON text must be UTF-8; other bytes travel as hex so nothing is lost.
      if (!isValidUTF8(*v.asString())) return node("strx", hexString(dataFromString(*v.asString())));
      return node("str", *v.asString());
    case T::Data: return node("data", hexString(*v.asData()));
    case T::Date: return node("date", encodeFloating(v.asDate()->timeIntervalSinceReferenceDate()));
    case T::UUID: return node("uuid", v.asUUID()->string());
    case T::Error: {
      ErrorRef e = v.asError();
      json payload = json::object();
      payload["domain"] = e->domain();
      payload["code"] = e->code();
      payload["userInfo"] = encode(Value(e->userInfo()));
      return node("error", std::move(payload));
    }
    case T::Array: {
      json items = json::array();
      for (const Value& item : *v.asArray()) items.push_back(encode(item));
      return node("array", std::move(items));
    }
    case T::Set: {
      json items = json::array();
      for (const Value& item : *v.asSet()) items.push_back(encode(item));
      return node("set", std::move(items));
    }
    case T::Dictionary: {
      json pairs = json::array();
      for (const auto& [key, item] : *v.asDictionary()) {
        pairs.push_back(json::array({encode(key), encode(item)}));
      }
      return node("dict", std::move(pairs));
    }
  }
  return json{{"t", "null"}};
}

struct Decoder {
  std::string reason;

  bool fail(std::string why) {
    if (reason.empty()) reason = std::move(why);
    return false;
  }

  bool floating(const json& j, double& out) {
    if (j.is_number()) {
      out = j.get<double>();
      return true;
    }
    if (j.is_string()) {
      const auto& s = j.get_ref<const std::string&>();
      if (s == "nan") { out = std::numeric_limits<double>::quiet_NaN(); return true; }
      if (s == "inf") { out = std::numeric_limits<double>::infinity(); return true; }
      if (s == "-inf") { out = -std::numeric_limits<double>::infinity(); return true; }
    }
    return fail("number expected");
  }

  template <typename I>
  bool integer(const json& j, Value& out) {
    if constexpr (std::is_signed_v<I>) {
      if (!j.is_number_integer()) return fail("integer expected");
      if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return fail("integer out of range");
        out = Value(static_cast<I>(u));
        return true;
      }
      int64_t n = j.get<int64_t>();
      if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) {
        return fail("integer out of range");
      }
      out = Value(static_cast<I>(n));
    } else {
      if (!j.is_number_unsigned()) return fail("unsigned integer expected");
      uint64_t u = j.get<uint64_t>();
      if (u > std::numeric_limits<I>::max()) return fail("integer out of range");
      out = Value(static_cast<I>(u));
    }
    return true;
  }

  static bool hexDigit(char c, uint8_t& out) {
    if (c >= '0' && c <= '9') { out = c - '0'; return true; }
    if (c >= 'a' && c <= 'f') { out = c - 'a' + 10; return true; }
    if (c >= 'A' && c <= 'F') { out = c - 'A' + 10; return true; }
    return false;
  }

  bool decode(const json& j, Value& out, int depth) {
    if (depth > kMaximumDepth) return fail("nested too deeply");
    if (!j.is_object()) return fail("node expected");
    auto t = j.find("t");
    if (t == j.end() || !t->is_string()) return fail("node without a type");
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "null") { out = Value(); return true; }
    auto vi = j.find("v");
    if (vi == j.end()) return fail("node without a payload");
    const json& v = *vi;
    if (type == "bool") {
      if (!v.is_boolean()) return fail("bool expected");
      out = Value(v.get<bool>());
      return true;
    }
    if (type == "i8") return integer<int8_t>(v, out);
    if (type == "i16") return integer<int16_t>(v, out);
    if (type == "i32") return integer<int32_t>(v, out);
    if (type == "i64") return integer<int64_t>(v, out);
    if (type == "u8") return integer<uint8_t>(v, out);
    if (type == "u16") return integer<uint16_t>(v, out);
    if (type == "u32") return integer<uint32_t>(v, out);
    if (type == "u64") return integer<uint64_t>(v, out);
    if (type == "f32" || type == "f64" || type == "date") {
      double d = 0;
      if (!floating(v, d)) return false;
      if (type == "f32") out = Value(static_cast<float>(d));
      else if (type == "f64") out = Value(d);
      else out = Value(Date(d));
      return true;
    }
    if (type == "str") {
      if (!v.is_string()) return fail("string expected");
      out = Value(v.get<std::string>());
      return true;
    }
    if (type == "data" || type == "strx") {
      if (!v.is_string()) return fail("hex expected");
      const auto& s = v.get_ref<const std::string&>();
      if (s.size() % 2) return fail("odd hex length");
      Data bytes(s.size() / 2);
      for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t hi = 0, lo = 0;
        if (!hexDigit(s[2 * i], hi) || !hexDigit(s[2 * i + 1], lo)) return fail("bad hex digit");
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      if (type == "strx") out = Value(stringFromData(bytes));
      else out = Value(std::move(bytes));
      return true;
    }
    if (type == "uuid") {
      if (!v.is_string()) return fail("uuid expected");
      auto u = UUID::fromString(v.get_ref<const std::string&>());
      if (!u) return fail("bad uuid");
      out = Value(*u);
      return true;
    }
    if (type == "error") {
      if (!v.is_object()) return fail("error expected");
      auto d = v.find("domain");
      auto c = v.find("code");
      auto u = v.find("userInfo");
      if (d == v.end() || !d->is_string() || c == v.end() || !c->is_number_integer() ||
          (c->is_number_unsigned() && c->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) ||
          u == v.end()) {
        return fail("malformed error");
      }
      Value info;
      if (!decode(*u, info, depth + 1)) return false;
      if (!info.isDictionary()) return fail("error user info is not a dictionary");
      out = Value(Error::make(d->get<std::string>(), c->get<int64_t>(), *info.asDictionary()));
      return true;
    }
    if (type == "array" || type == "set") {
      if (!v.is_array()) return fail("array expected");
      Value::Array items;
      items.reserve(v.size());
      for (const json& item : v) {
        Value decoded;
        if (!decode(item, decoded, depth + 1)) return false;
        items.push_back(std::move(decoded));
      }
      if (type == "array") out = Value(std::move(items));
      else out = Value(Value::Set(items.begin(), items.end()));
      return true;
    }
    if (type == "dict") {
      if (!v.is_array()) return fail("pairs expected");
      Value::Dictionary dict;
      for (const json& pair : v) {
        if (!pair.is_array() || pair.size() != 2) return fail("pair expected");
        Value key, item;
        if (!decode(pair[0], key, depth + 1) || !decode(pair[1], item, depth + 1)) return false;
        dict.insert_or_assign(std::move(key), std::move(item));
      }
      out = Value(std::move(dict));
      return true;
    }
    return fail("unknown type \"" + type + "\"");
  }
};

}  // namespace

std::string encodeValueJSON(const Value& value) { return encode(value).dump(); }

bool decodeValueJSON(std::string_view text, Value& out, std::string& reason) {
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    reason = "not JSON";
    return false;
  }
  Decoder decoder;
  Value decoded;
  if (!decoder.decode(j, decoded, 0)) {
    reason = decoder.reason;
    return false;
  }
  out = std::move(decoded);
  return true;
}

}  // namespace platform
