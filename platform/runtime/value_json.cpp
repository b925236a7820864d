/*
 * Turns a Value into JSON text and back, tagging each value with its type so that integer widths,
 * non-finite numbers and bytes that aren't UTF-8 survive the trip. There are two encoders and two
 * decoders: one pair goes through an nlohmann document, the other works on the text itself.
 * Encoding takes the direct way and passes only error values to the tree. Plain decoding scans
 * directly first and, on any refusal, starts over on the whole text with the tree decoder, which
 * alone produces reasons. Streaming decoding uses the scanner alone and hands the entries of one
 * chosen dictionary to a sink. A change to a tag or payload must be made in all four, or the two
 * ways stop agreeing.
 */
#include "platform/runtime/value_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {
namespace {

using json = nlohmann::json;
// Deepest level either decoder enters, counting the root as 0: a node at level 200 is read, one at
// 201 is refused. Since both decoders recurse once per level, this bounds their stack use.
constexpr int kMaximumDepth = 200;

// JSON has no literal for NaN or the infinities, so they travel as the strings "nan", "inf" and
// "-inf", which both decoders accept wherever a floating payload is due. The sign and payload bits
// of a NaN are not kept.
json encodeFloating(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return d;
}

// Decides between "str" and "strx" when encoding, and checks raw non-ASCII text in the direct
// decoder. The empty string is valid.
bool isValidUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte announces; 4 marks a byte that can't
    // start a sequence, such as a stray continuation byte or 0xF8 and above.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    // The last byte of the sequence is at i + n and must lie inside the string, so a sequence cut
    // off at the end fails here, before the loop below could index past it.
    if (n == 4 || (n && i + n >= s.size())) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n of 1, 2 or 3. For
    // C3 A9 the lead gives 3, and the next byte makes it 3 << 6 | 0x29 = 0xE9.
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

// nlohmann's default object keeps its keys sorted, so "t" is dumped before "v". The direct encoder
// writes that same order by hand, and the direct decoder insists on it.
json node(const char* type, json payload) {
  json j = json::object();
  j["t"] = type;
  j["v"] = std::move(payload);
  return j;
}

// Recursive tree encoder. Each case relies on the accessor matching the type just switched on,
// which is why the optionals and pointers are dereferenced unchecked.
json encode(const Value& v) {
  using T = Value::Type;
  switch (v.type()) {
    // Null is the one node without a "v"; both decoders recognise it before they look for a
    // payload.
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
    // The float is written as the double it widens to, and narrowing that double again gives back
    // the same float: 0.1f goes out as 0.10000000149011612 and returns as 0.1f.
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
      // User info goes through encode as an ordinary dictionary value, so it carries its own
      // "dict" tag, which the decoder checks for.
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
      // Items go out in the set's own sorted order, so equal sets give equal text.
      for (const Value& item : *v.asSet()) items.push_back(encode(item));
      return node("set", std::move(items));
    }
    case T::Dictionary: {
      json pairs = json::array();
      for (const auto& [key, item] : *v.asDictionary()) {
        // A dictionary is an array of two-element arrays, not a JSON object, because keys are
        // Values of any type and need tags of their own: the integer key 1 and the string key "1"
        // stay distinct.
        pairs.push_back(json::array({encode(key), encode(item)}));
      }
      return node("dict", std::move(pairs));
    }
  }
  return json{{"t", "null"}};
}

// Walks a parsed document and rebuilds the Value. Its methods return false on failure and leave
// the explanation in reason, so one instance serves one decode.
struct Decoder {
  std::string reason;

  // Keeps the first reason only, so the innermost, most exact message survives while callers
  // unwind. It returns false so that a caller can write return fail(...).
  bool fail(std::string why) {
    if (reason.empty()) reason = std::move(why);
    return false;
  }

  bool floating(const json& j, double& out) {
    // Integers are accepted too: a payload written as 1 reads as 1.0.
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
      // The parser stores non-negative literals as unsigned, so a signed target has to handle both
      // kinds. Comparing as uint64_t keeps values above INT64_MAX from turning negative before the
      // check.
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
      // A negative literal or one with a fraction is not of the unsigned kind, so -1 and 1.0 both
      // stop here.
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

  // Decodes one node and recurses for nested ones with depth + 1. Members other than "t" and "v"
  // are ignored and their order doesn't matter, which makes this decoder more lenient than the
  // direct one.
  bool decode(const json& j, Value& out, int depth) {
    if (depth > kMaximumDepth) return fail("nested too deeply");
    if (!j.is_object()) return fail("node expected");
    auto t = j.find("t");
    if (t == j.end() || !t->is_string()) return fail("node without a type");
    const std::string& type = t->get_ref<const std::string&>();
    // Handled before "v" is looked up, since a null node has none; if one is there it is ignored.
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
    // The three tags share one payload form and differ only in what the double becomes; a date is
    // its interval since the reference date.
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
    // Both tags carry two hex digits per byte, high digit first, so "4a" is 4 << 4 | 10 = 74. They
    // differ only in whether the bytes end up as Data or as a string.
    if (type == "data" || type == "strx") {
      if (!v.is_string()) return fail("hex expected");
      const auto& s = v.get_ref<const std::string&>();
      // Has to come before the loop: halving the size would silently drop the last digit of an
      // odd-length string.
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
      // The code must fit int64_t. The parser keeps a large positive literal as unsigned, so one
      // above INT64_MAX is refused here before get<int64_t>() could change its value.
      if (d == v.end() || !d->is_string() || c == v.end() || !c->is_number_integer() ||
          (c->is_number_unsigned() && c->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) ||
          u == v.end()) {
        return fail("malformed error");
      }
      Value info;
      if (!decode(*u, info, depth + 1)) return false;
      // asDictionary() returns null for any other type, so this check must stand before the
      // dereference below. A null node is refused as well; empty user info is an empty "dict".
      if (!info.isDictionary()) return fail("error user info is not a dictionary");
      out = Value(Error::make(d->get<std::string>(), c->get<int64_t>(), *info.asDictionary()));
      return true;
    }
    // Both are read into a vector first; building the set from it sorts the items and drops
    // duplicates, so the text need not be in order.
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
        // On a repeated key the later pair wins. The direct decoder follows the same rule.
        dict.insert_or_assign(std::move(key), std::move(item));
      }
      out = Value(std::move(dict));
      return true;
    }
    return fail("unknown type \"" + type + "\"");
  }
};

}  // namespace

namespace {

// ---- Direct encoding and decoding -----------------------------------------------------
// A registry of a thousand devices is megabytes of this form. Going through a JSON
// document tree costs several times the text in memory and most of the time, so the
// form our encoder writes is written and read directly. The decoder takes only exactly
// that form ({"t": ..., "v": ...} in this order, the payload each type has); anything
// else it hands to the document-tree decoder, which gives the same result and the
// reasons. Both encoders give the same bytes.

void appendEscaped(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Leaves the node open after "v":, so the caller must append the payload and the closing brace.
void appendNode(std::string& out, const char* type) {
  out += "{\"t\":\"";
  out += type;
  out += "\",\"v\":";
}

void appendFloating(std::string& out, const char* type, double d) {
  appendNode(out, type);
  // The number is formatted by the library's own dump so the digits are the same as in the tree
  // encoder's text; for a NaN or an infinity this gives the quoted string.
  out += encodeFloating(d).dump();
  out += '}';
}

template <typename N>
void appendInteger(std::string& out, const char* type, N n) {
  appendNode(out, type);
  out += std::to_string(n);
  out += '}';
}

// Appends to out without ever clearing it, so one buffer serves the whole recursion. The bytes
// must equal those of encode(v).dump(): no spaces, "t" before "v".
void encodeDirect(const Value& v, std::string& out) {
  using T = Value::Type;
  switch (v.type()) {
    case T::Null: out += "{\"t\":\"null\"}"; return;
    case T::Bool:
      appendNode(out, "bool");
      // The closing brace is part of both literals.
      out += *v.asBool() ? "true}" : "false}";
      return;
    case T::Int8: appendInteger(out, "i8", *v.asInt64()); return;
    case T::Int16: appendInteger(out, "i16", *v.asInt64()); return;
    case T::Int32: appendInteger(out, "i32", *v.asInt64()); return;
    case T::Int64: appendInteger(out, "i64", *v.asInt64()); return;
    case T::UInt8: appendInteger(out, "u8", *v.asUInt64()); return;
    case T::UInt16: appendInteger(out, "u16", *v.asUInt64()); return;
    case T::UInt32: appendInteger(out, "u32", *v.asUInt64()); return;
    case T::UInt64: appendInteger(out, "u64", *v.asUInt64()); return;
    case T::Float: appendFloating(out, "f32", *v.asDouble()); return;
    case T::Double: appendFloating(out, "f64", *v.asDouble()); return;
    case T::Date: appendFloating(out, "date", v.asDate()->timeIntervalSinceReferenceDate()); return;
    case T::String:
      // Checked before anything is written, because the tag goes out ahead of the text. Hex digits
      // need no escaping, but go through the same function to get their quotes.
      if (!isValidUTF8(*v.asString())) {
        appendNode(out, "strx");
        appendEscaped(out, hexString(dataFromString(*v.asString())));
      } else {
        appendNode(out, "str");
        appendEscaped(out, *v.asString());
      }
      out += '}';
      return;
    case T::Data:
      appendNode(out, "data");
      appendEscaped(out, hexString(*v.asData()));
      out += '}';
      return;
    case T::UUID:
      appendNode(out, "uuid");
      appendEscaped(out, v.asUUID()->string());
      out += '}';
      return;
    // An error is written by the tree encoder together with everything in its user info. The text
    // slots in unchanged because both encoders give the same bytes.
    case T::Error: out += encode(v).dump(); return;
    case T::Array:
    case T::Set: {
      appendNode(out, v.type() == T::Array ? "array" : "set");
      out += '[';
      bool first = true;
      // Shared by the two loops below, since the array and the set are different container types.
      // The comma goes before each item but the first.
      auto item = [&](const Value& e) {
        if (!first) out += ',';
        first = false;
        encodeDirect(e, out);
      };
      if (v.type() == T::Array) for (const Value& e : *v.asArray()) item(e);
      else for (const Value& e : *v.asSet()) item(e);
      out += "]}";
      return;
    }
    case T::Dictionary: {
      appendNode(out, "dict");
      out += '[';
      bool first = true;
      for (const auto& [key, item] : *v.asDictionary()) {
        if (!first) out += ',';
        first = false;
        out += '[';
        encodeDirect(key, out);
        out += ',';
        encodeDirect(item, out);
        out += ']';
      }
      out += "]}";
      return;
    }
  }
}

// Reads the encoder's own form; false means "not that form" (malformed or merely
// written otherwise), never a verdict.
class DirectDecoder {
 public:
  // Keeps pointers into text and copies nothing, so the text must outlive the decoder. An instance
  // reads one document: the position only moves forward.
  explicit DirectDecoder(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  // The path and the sink are held by pointer and must outlive the decoder too.
  DirectDecoder(std::string_view text, const std::vector<std::string>& sinkPath, const ValueJSONRecordSink& sink)
      : DirectDecoder(text) {
    sinkPath_ = &sinkPath;
    sink_ = &sink;
  }

  // The root node must be the whole text apart from surrounding white space; anything after it,
  // even a second node, makes the read fail.
  bool document(Value& out) {
    if (!node(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Skips white space first, so the text may be spaced freely between tokens. On a mismatch only
  // that space is consumed, which lets loops test for a comma and then for the closing bracket.
  bool expect(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Unlike expect, leaves the character in place.
  bool peek(char c) {
    skipSpace();
    return p_ < end_ && *p_ == c;
  }
  // Doesn't look at what follows the word: "truex" matches here and is refused when the node's
  // closing brace is expected.
  bool literal(std::string_view word) {
    skipSpace();
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexValue(*p_++);
      if (d < 0) return false;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }
  // Splits a code point into six-bit groups behind a lead byte: U+20AC becomes E2 82 AC. The
  // caller has already paired or refused surrogates, so none reaches this point.
  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // What a string holds as it stands: printable ASCII but the quote and the backslash.
  static constexpr auto kPlainASCII = [] {
    // Indexed by the unsigned byte value. Control characters and bytes from 0x80 up stay false, so
    // they end the fast scan and are looked at separately.
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();

  bool string(std::string& out) {
    if (!expect('"')) return false;
    // The text replaces what out held. After a failure out may hold part of the string, so callers
    // use it only on true.
    out.clear();
    // Stays true while no raw byte of 0x80 or above was seen; then the UTF-8 check at the end can
    // be skipped, since escapes produce valid sequences by themselves.
    bool ascii = true;
    for (;;) {
      const char* run = p_;
      // Extends the run over plain and non-ASCII bytes alike, so that everything between two
      // escapes is appended in one piece.
      for (;;) {
        while (p_ < end_ && kPlainASCII[static_cast<unsigned char>(*p_)]) ++p_;
        if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x80) break;
        ascii = false;
        ++p_;
      }
      out.append(run, p_);
      // JSON forbids raw control characters inside strings. After this test and the next, only a
      // backslash can have ended the run.
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        break;
      }
      ++p_;  // backslash
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          // A code point above U+FFFF is written as two escapes, so a high half must be followed
          // at once by a low one. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low half with no high one before it has no UTF-8 form.
            return false;
          }
          appendUTF8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return ascii || isValidUTF8(out);
  }

  // A JSON number as the document-tree decoder sees it: an unsigned or a signed
  // integer when it has neither fraction nor exponent and fits, else a double.
  struct Number {
    // Tells which of the three fields holds the number; readers must look at it first.
    enum Kind { Unsigned, Signed, Floating } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
  };
  bool number(Number& n) {
    skipSpace();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    // Start of the digits after any minus sign. At least one is required, and a leading zero must
    // stand alone: 0 and -0.5 pass, 01 and a bare minus don't.
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits || (*digits == '0' && p_ - digits > 1)) return false;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      const char* frac = ++p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      // JSON wants a digit after the point, so "1." is refused here; the exponent below has the
      // same rule.
      if (p_ == frac) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exp = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == exp) return false;
    }
    if (integral) {
      if (*start == '-') {
        auto r = std::from_chars(start, p_, n.i);
        if (r.ec != std::errc() || r.ptr != p_) return false;  // out of range: the tree decoder's double
        n.kind = n.i == 0 ? Number::Unsigned : Number::Signed;
        n.u = 0;
        return true;
      }
      // A literal beyond UINT64_MAX makes from_chars report a range error, and the text is left to
      // the tree decoder.
      auto r = std::from_chars(start, p_, n.u);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      n.kind = Number::Unsigned;
      return true;
    }
    auto r = std::from_chars(start, p_, n.d);
    if (r.ec != std::errc() || r.ptr != p_) return false;
    n.kind = Number::Floating;
    return true;
  }

  template <typename I>
  bool integer(Value& out) {
    Number n;
    // A fraction or an exponent makes the number floating even when its value is whole, so 1.0 and
    // 1e2 are refused for integer tags.
    if (!number(n) || n.kind == Number::Floating) return false;
    // Same range rules as the tree decoder: 200 is refused for "i8" and read for "u8".
    if constexpr (std::is_signed_v<I>) {
      if (n.kind == Number::Unsigned) {
        if (n.u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
        out = Value(static_cast<I>(n.u));
      } else {
        if (n.i < std::numeric_limits<I>::min() || n.i > std::numeric_limits<I>::max()) return false;
        out = Value(static_cast<I>(n.i));
      }
    } else {
      if (n.kind != Number::Unsigned || n.u > std::numeric_limits<I>::max()) return false;
      out = Value(static_cast<I>(n.u));
    }
    return true;
  }

  bool floating(double& d) {
    // A quote can only begin one of the three non-finite names; any other string is refused.
    if (peek('"')) {
      std::string s;
      if (!string(s)) return false;
      if (s == "nan") d = std::numeric_limits<double>::quiet_NaN();
      else if (s == "inf") d = std::numeric_limits<double>::infinity();
      else if (s == "-inf") d = -std::numeric_limits<double>::infinity();
      else return false;
      return true;
    }
    Number n;
    if (!number(n)) return false;
    // Only the field named by kind is read; a payload of 3 becomes 3.0.
    d = n.kind == Number::Floating ? n.d : n.kind == Number::Signed ? static_cast<double>(n.i)
                                                                   : static_cast<double>(n.u);
    return true;
  }

  bool hex(Data& bytes) {
    skipSpace();
    std::string escaped;
    std::string_view digits;
    // The encoder's digits stand in the text as they are and are read there; only a
    // string with escapes is unescaped first.
    const char* close = p_ < end_ && *p_ == '"' ? static_cast<const char*>(std::memchr(p_ + 1, '"', end_ - p_ - 1)) : nullptr;
    // A backslash before the first quote means that quote may itself be escaped and not be the
    // end, so the in-place reading is given up and string() finds the true end.
    if (close && !std::memchr(p_ + 1, '\\', close - p_ - 1)) {
      digits = std::string_view(p_ + 1, static_cast<size_t>(close - p_ - 1));
      p_ = close + 1;
    } else {
      if (!string(escaped)) return false;
      digits = escaped;
    }
    // Must precede the halving below, which would lose a last odd digit.
    if (digits.size() % 2) return false;
    bytes.resize(digits.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
      const int hi = hexValue(digits[2 * i]), lo = hexValue(digits[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
  }

  bool items(Value::Array& out, int depth) {
    if (!expect('[')) return false;
    // An empty list has to be caught here, because the loop reads an item before it tests for a
    // comma. For the same reason a trailing comma fails: node finds the bracket where an item is
    // due.
    if (peek(']')) return expect(']');
    do {
      Value item;
      if (!node(item, depth + 1)) return false;
      out.push_back(std::move(item));
    } while (expect(','));
    return expect(']');
  }

  bool pairs(Value::Dictionary& out, int depth) {
    if (!expect('[')) return false;
    if (peek(']')) return expect(']');
    // Settled once for the whole dictionary, since each key pushed below is popped again before
    // the next pair. While sinking, out receives nothing, so this dictionary comes back empty in
    // the decoded value.
    const bool sinking = sink_ && onSinkPath();
    do {
      Value key, item;
      if (!expect('[') || !node(key, depth + 1) || !expect(',')) return false;
      if (sinking) {
        StringKeyedDictionary fields;
        // path_ borrows the key's address, so the entry must be popped before the key is moved
        // into the sink.
        path_.push_back(key.asString());
        const bool recordRead = record(fields, depth + 1);
        path_.pop_back();
        // The record is handed over only once its pair is closed. A sink that returns false ends
        // the whole decode.
        if (!recordRead || !expect(']') || !(*sink_)(std::move(key), std::move(fields))) return false;
        // Goes to the loop's condition, so the comma is still tested.
        continue;
      }
      // A key that isn't a string is pushed as null: the level still counts, but it can match no
      // element of the sink's path.
      if (sink_) path_.push_back(key.isString() ? key.asString() : nullptr);
      const bool itemRead = node(item, depth + 1);
      if (sink_) path_.pop_back();
      if (!itemRead || !expect(']')) return false;
      // With keys 1 and 3 stored, 5 takes this quick way, while 2 or a second 3 falls to the
      // ordinary insert, where the later value replaces the earlier one.
      if (out.empty() || out.rbegin()->first < key) {
        // The encoder writes keys in order: each goes at the end, with no search.
        out.emplace_hint(out.end(), std::move(key), std::move(item));
      } else {
        out.insert_or_assign(std::move(key), std::move(item));
      }
    } while (expect(','));
    return expect(']');
  }

  enum class Kind { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Date, Str, Strx, Data, UUID, Array, Set, Dict, Other };
  // Every node has a type: looked up by its length first, not through the whole list.
  static Kind kindOf(std::string_view type) {
    using namespace std::string_view_literals;
    // The size picks a handful of candidates, so a new tag must be added under its own length;
    // anywhere else it would never match.
    switch (type.size()) {
      case 2: return type == "i8"sv ? Kind::I8 : type == "u8"sv ? Kind::U8 : Kind::Other;
      case 3:
        if (type == "str"sv) return Kind::Str;
        if (type == "i64"sv) return Kind::I64;
        if (type == "i32"sv) return Kind::I32;
        if (type == "f64"sv) return Kind::F64;
        if (type == "i16"sv) return Kind::I16;
        if (type == "u64"sv) return Kind::U64;
        if (type == "u32"sv) return Kind::U32;
        if (type == "u16"sv) return Kind::U16;
        if (type == "f32"sv) return Kind::F32;
        if (type == "set"sv) return Kind::Set;
        return Kind::Other;
      case 4:
        if (type == "bool"sv) return Kind::Bool;
        if (type == "date"sv) return Kind::Date;
        if (type == "data"sv) return Kind::Data;
        if (type == "dict"sv) return Kind::Dict;
        if (type == "uuid"sv) return Kind::UUID;
        if (type == "strx"sv) return Kind::Strx;
        return Kind::Other;
      case 5: return type == "array"sv ? Kind::Array : Kind::Other;
      default: return Kind::Other;
    }
  }

  // Reads what stands after "v": and leaves the node's closing brace to the caller. It passes its
  // own depth down; items, pairs and record add the level for the children.
  bool payload(std::string_view type, Value& out, int depth) {
    const Kind kind = kindOf(type);
    switch (kind) {
      case Kind::Bool:
        if (literal("true")) out = Value(true);
        else if (literal("false")) out = Value(false);
        else return false;
        return true;
      case Kind::I8: return integer<int8_t>(out);
      case Kind::I16: return integer<int16_t>(out);
      case Kind::I32: return integer<int32_t>(out);
      case Kind::I64: return integer<int64_t>(out);
      case Kind::U8: return integer<uint8_t>(out);
      case Kind::U16: return integer<uint16_t>(out);
      case Kind::U32: return integer<uint32_t>(out);
      case Kind::U64: return integer<uint64_t>(out);
      case Kind::F32:
      case Kind::F64:
      case Kind::Date: {
        double d = 0;
        if (!floating(d)) return false;
        if (kind == Kind::F32) out = Value(static_cast<float>(d));
        else if (kind == Kind::F64) out = Value(d);
        else out = Value(Date(d));
        return true;
      }
      case Kind::Str: {
        std::string text;
        if (!string(text)) return false;
        out = Value(std::move(text));
        return true;
      }
      case Kind::Strx:
      case Kind::Data: {
        Data bytes;
        if (!hex(bytes)) return false;
        if (kind == Kind::Strx) out = Value(stringFromData(bytes));
        else out = Value(std::move(bytes));
        return true;
      }
      case Kind::UUID: {
        std::string text;
        if (!string(text)) return false;
        auto u = UUID::fromString(text);
        if (!u) return false;
        out = Value(*u);
        return true;
      }
      case Kind::Array:
      case Kind::Set: {
        Value::Array list;
        if (!items(list, depth)) return false;
        if (kind == Kind::Array) out = Value(std::move(list));
        else out = Value(Value::Set(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())));
        return true;
      }
      case Kind::Dict: {
        Value::Dictionary dict;
        if (!pairs(dict, depth)) return false;
        out = Value(std::move(dict));
        return true;
      }
      case Kind::Other: return false;  // errors and unknown types: the tree decoder
    }
    return false;
  }

  // A node's opening, {"t": and its type. Read in place where it stands as the encoder
  // writes it (no spaces, no escapes), the type then a view of the text; otherwise
  // spelled out into `spelled`.
  bool opening(std::string_view& type, std::string& spelled) {
    using namespace std::string_view_literals;
    constexpr std::string_view kOpening = "{\"t\":\""sv;
    // Moves past white space before the in-place test, so an indented node can still take the
    // quick way.
    skipSpace();
    if (static_cast<size_t>(end_ - p_) > kOpening.size() && std::string_view(p_, kOpening.size()) == kOpening) {
      const char* start = p_ + kOpening.size();
      // Stops at a backslash as well as a quote, because a view of the text can't hold an
      // unescaped name. The position hasn't moved yet, so the slower reading below starts at the
      // same brace.
      const char* q = start;
      while (q < end_ && *q != '"' && *q != '\\') ++q;
      if (q < end_ && *q == '"') {
        type = std::string_view(start, static_cast<size_t>(q - start));
        p_ = q + 1;
        return true;
      }
    }
    std::string key;
    if (!expect('{') || !string(key) || std::string_view(key) != "t"sv || !expect(':') || !string(spelled)) return false;
    // The view points into spelled here and into the text on the quick way, so the caller must
    // keep spelled alive and unchanged for as long as it uses type.
    type = spelled;
    return true;
  }

  // What stands between a node's type and its payload: ,"v":
  bool payloadKey() {
    using namespace std::string_view_literals;
    constexpr std::string_view kPayloadKey = ",\"v\":"sv;
    // Tested without skipping space first, since the encoder writes none here; otherwise the
    // token-by-token form below copes with spaces and escapes.
    if (static_cast<size_t>(end_ - p_) >= kPayloadKey.size() && std::string_view(p_, kPayloadKey.size()) == kPayloadKey) {
      p_ += kPayloadKey.size();
      return true;
    }
    std::string key;
    return expect(',') && string(key) && std::string_view(key) == "v"sv && expect(':');
  }

  // A node's opening up to its payload: false unless it is a node of one of `types`.
  bool header(std::initializer_list<std::string_view> types, std::string_view& type, std::string& spelled) {
    if (!opening(type, spelled)) return false;
    // The wanted types are checked before the payload is touched, so a null node, which has no
    // payload, is refused here as well.
    if (std::find(types.begin(), types.end(), type) == types.end()) return false;
    return payloadKey();
  }

  // A string node, as a plain string.
  bool text(std::string& out) {
    std::string spelled;
    std::string_view type;
    if (!header({"str", "strx"}, type, spelled)) return false;
    // The other tag header lets through is "strx", so what follows can assume hex digits.
    if (type == "str") return string(out) && expect('}');
    Data bytes;
    if (!hex(bytes)) return false;
    out = stringFromData(bytes);
    return expect('}');
  }

  // A dictionary node keyed by strings, its fields read straight into `out` with no
  // dictionary of values made on the way.
  bool record(StringKeyedDictionary& out, int depth) {
    // Repeats the check that node makes, because pairs calls this function in place of node for a
    // record.
    if (depth > kMaximumDepth) return false;
    std::string spelled;
    std::string_view type;
    if (!header({"dict"}, type, spelled) || !expect('[')) return false;
    if (!peek(']')) {
      do {
        std::string name;
        Value item;
        if (!expect('[') || !text(name) || !expect(',')) return false;
        // The name is on the path only while its item is read, and is popped before being moved
        // into out. Dictionaries inside a record lie deeper than the sink's path, so they decode
        // as ordinary values.
        path_.push_back(&name);
        const bool itemRead = node(item, depth + 1);
        path_.pop_back();
        if (!itemRead || !expect(']')) return false;
        if (out.empty() || out.rbegin()->first < name) out.emplace_hint(out.end(), std::move(name), std::move(item));
        else out.insert_or_assign(std::move(name), std::move(item));
      } while (expect(','));
    }
    // Closes the list of pairs, then the node itself, as header had opened both.
    return expect(']') && expect('}');
  }

  // Entry point for each nested value: opening, type, payload and closing brace, strictly in that
  // order. An extra member or "v" before "t" makes it fail, and the plain decode then leaves the
  // text to the tree.
  bool node(Value& out, int depth) {
    if (depth > kMaximumDepth) return false;
    using namespace std::string_view_literals;
    std::string spelled;
    std::string_view type;
    if (!opening(type, spelled)) return false;
    if (type == "null"sv) {
      out = Value();
      // Null has no payload, so the brace must come straight after the type.
      return expect('}');
    }
    return payloadKey() && payload(type, out, depth) && expect('}');
  }

  // The next unread character; it never passes end_.
  const char* p_;
  const char* end_;
  bool onSinkPath() const {
    // Equal lengths are required first, which also keeps the index into the sink's path in range.
    // An empty sink path matches the root dictionary.
    if (path_.size() != sinkPath_->size()) return false;
    for (size_t i = 0; i < path_.size(); ++i) {
      if (!path_[i] || *path_[i] != (*sinkPath_)[i]) return false;
    }
    return true;
  }

  // Keys from the root down to the dictionary being read (null: not a string), kept
  // only with a sink; they point into the keys of the pairs being read.
  std::vector<const std::string*> path_;
  // Set together with sink_ or not at all: onSinkPath dereferences it unchecked and is called only
  // behind a test of sink_.
  const std::vector<std::string>* sinkPath_ = nullptr;
  const ValueJSONRecordSink* sink_ = nullptr;
};

}  // namespace

std::string encodeValueJSON(const Value& value) {
  std::string out;
  encodeDirect(value, out);
  return out;
}

bool decodeValueJSON(std::string_view text, Value& out, std::string& reason) {
  {
    // Read into a local first, so a failed direct attempt leaves out as it was.
    Value decoded;
    if (DirectDecoder(text).document(decoded)) {
      out = std::move(decoded);
      return true;
    }
  }
  // Starts again from the beginning of the text. A document holding an error value anywhere always
  // comes this way, because the direct decoder refuses that type.
  return value_json_detail::decodeWithTree(text, out, reason);
}

bool decodeValueJSONStreaming(std::string_view text, const std::vector<std::string>& path,
                              const ValueJSONRecordSink& sink, Value& out) {
  // There is no second attempt with the tree and no reason given: text written in another form, or
  // holding an error value, just returns false. The sink may by then have received records, so the
  // caller must be ready to discard them; out changes only on success.
  Value decoded;
  if (!DirectDecoder(text, path, sink).document(decoded)) return false;
  out = std::move(decoded);
  return true;
}

namespace value_json_detail {

// Gives the same text as encodeValueJSON, but holds the whole document in memory on the way.
std::string encodeWithTree(const Value& value) { return encode(value).dump(); }

bool decodeWithTree(std::string_view text, Value& out, std::string& reason) {
  // With exceptions off, a syntax error yields a discarded value instead of a throw, so it has to
  // be tested for before decoding.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    reason = "not JSON";
    return false;
  }
  Decoder decoder;
  Value decoded;
  // Both out and reason are left alone until the outcome is known: out is written only on success,
  // reason only on failure.
  if (!decoder.decode(j, decoded, 0)) {
    reason = decoder.reason;
    return false;
  }
  out = std::move(decoded);
  return true;
}

}  // namespace value_json_detail
}  // namespace platform
