/*
 * Turns values and objects into a versioned JSON envelope and back. Each node carries a type tag;
 * free recursive functions handle value nodes, while an object node is handled by a coder that
 * hands the class's own routine a child coder for its fields. The coders of one run share a State
 * holding the first error, and later steps see it and stop. Reading checks nesting, syntax, format
 * and version before it looks at the root. The static entry points turn exceptions into errors.
 */
#include "platform/runtime/archive.h"

#include "platform/runtime/base64.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace platform {

using json = nlohmann::json;

// ---- base64 (standard alphabet, padded; decoding is strict) ----

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Three bytes form a 24-bit number that is cut into four six-bit digits. "Man" is 0x4D616E, its
// digits are 19, 22, 5 and 46, and the text is "TWFu".
std::string base64Encode(const Data& data) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  // One byte left gives two digits and "==", two bytes give three digits and "=". The missing low
  // bits are zero, so "M" becomes "TQ==".
  if (size_t rest = data.size() - i) {
    uint32_t n = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {
// Gives -1 for a character outside the alphabet. That includes '=', so padding anywhere but in the
// places counted at the end fails the decoding.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Data> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // The length is a multiple of four and not zero here, so the character before the last one
  // exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Data out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding places shift in zero bits, so a short group keeps the same layout as a full one.
      // "TQ==" gives 0x4D0000, of which the lines below keep just the top byte.
      if (last && j >= 4 - padding) {
        n <<= 6;
        continue;
      }
      int d = base64Digit(c);
      if (d < 0) return std::nullopt;
      n = n << 6 | uint32_t(d);
    }
    out.push_back(uint8_t(n >> 16));
    // Two padding characters leave one byte in the last group, one leaves two, none leaves three.
    if (!last || padding < 2) out.push_back(uint8_t(n >> 8));
    if (!last || padding < 1) out.push_back(uint8_t(n));
  }
  return out;
}

namespace {

constexpr const char* kFormatName = "vesk.keyed-archive";

ErrorRef archiveError(ArchiveError::Code code, std::string message) {
  return Error::withDescription(ArchiveError::kDomain, code, std::move(message));
}

// Names taken from the input go into error texts bounded and printable.
std::string printable(std::string_view text) {
  // The limit counts bytes: a two-byte letter shows as two question marks, and a name of 65 bytes
  // as 64 characters and three dots.
  constexpr size_t kMax = 64;
  std::string out;
  for (unsigned char c : text.substr(0, kMax)) out += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
  if (text.size() > kMax) out += "...";
  return out;
}

// Well-formed UTF-8 as the JSON writer requires it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07;
    else return false;
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (size_t j = 1; j < len; ++j) {
      unsigned char cc = s[i + j];
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    // The smallest code point for each length, indexed by the length. C0 80 decodes to 0, which is
    // below 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// The nesting of brackets in the text, so that a hostile input cannot make the parser or
// the decoder recurse without bound. Each node takes at most three levels.
bool jsonDepthWithin(const Data& data, int limit) {
  int depth = 0;
  // Brackets inside strings do not nest, and an escaped quote does not end a string: the text
  // ["[\"["] reaches depth 1.
  bool inString = false, escaped = false;
  for (uint8_t c : data) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Tested at the opening bracket, so the scan stops at the first one past the limit.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// JSON has no number form for NaN or the infinities, and the library would write them as null, so
// they travel as strings that readDouble turns back.
json doublePayload(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return d;
}

// An integer such as 3 counts as a number too and reads as 3.0. A string other than the three
// special names gives none.
std::optional<double> readDouble(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// The parser stores non-negative integers as unsigned and negative ones as signed, hence the two
// branches. The number must fit T exactly: for int8_t, 127 and -128 pass and 128 fails. A number
// with a fraction or an exponent, even 1.0, is a float to the library and gives none.
template <typename T>
std::optional<T> readInt(const json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast, since -1 cast to uint64_t would become the largest
      // value.
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return std::nullopt;
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return std::nullopt;
    }
    return static_cast<T>(i);
  }
  return std::nullopt;
}

// A node that is no object and a name that is absent both give null, so callers can test a node's
// shape without throwing. The pointer leads into the document and lives as long as it does.
const json* member(const json& node, const char* name) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(name);
  return it == node.end() ? nullptr : &*it;
}

const std::string* tagOf(const json& node) {
  const json* t = member(node, "t");
  return t && t->is_string() ? &t->get_ref<const std::string&>() : nullptr;
}

// Goes by the tag, so a bare JSON null, which has none, is not a null node but an ill-formed one.
bool isNullNode(const json& node) {
  const std::string* tag = tagOf(node);
  return tag && *tag == "null";
}

bool isObjectNode(const json& node) {
  const std::string* tag = tagOf(node);
  return tag && *tag == "obj";
}

// ---- values ----

bool encodeValueNode(const Value& value, json& out, int depth, ErrorRef& error);

// The JSON writer throws on text that is not UTF-8, so such a string goes under "b64" instead of
// "v": the single byte FF gives "/w==". Both forms succeed, hence the constant result.
bool encodeString(const std::string& s, json& out) {
  out = {{"t", "str"}};
  if (isValidUtf8(s)) out["v"] = s;
  else out["b64"] = base64Encode(dataFromString(s));  // kept byte for byte
  return true;
}

// Unlike a string value, a domain has no base64 form, so one that is not UTF-8 fails the whole
// encoding.
bool encodeErrorNode(const Error& e, json& out, int depth, ErrorRef& error) {
  if (!isValidUtf8(e.domain())) {
    error = archiveError(ArchiveError::kEncodeFailed, "An error domain is not valid UTF-8");
    return false;
  }
  out = {{"t", "error"}, {"domain", e.domain()}, {"code", e.code()}};
  // Empty user info is left out; the decoder reads a missing "info" as an empty dictionary.
  if (!e.userInfo().empty()) {
    json info;
    // User info can hold further errors and collections, so it goes one level deeper and falls
    // under the same depth limit.
    if (!encodeValueNode(Value(e.userInfo()), info, depth + 1, error)) return false;
    out["info"] = std::move(info);
  }
  return true;
}

// Fills the node and returns true, or sets the error and returns false, in which case the node
// must not be used. A failure deep in the tree passes up through each level.
bool encodeValueNode(const Value& value, json& out, int depth, ErrorRef& error) {
  // The root value is at depth 1, and a node at exactly the limit is still accepted.
  if (depth > kArchiveMaxDepth) {
    error = archiveError(ArchiveError::kTooDeep, "Values nest too deeply to archive");
    return false;
  }
  using T = Value::Type;
  // Indexed by the distance from Int8, so these tags must stay in the order of the enumerators
  // from Int8 to UInt64, and those must be consecutive.
  static constexpr const char* kIntTags[] = {"i8", "i16", "i32", "i64",
                                             "u8", "u16", "u32", "u64"};
  switch (value.type()) {
    case T::Null: out = {{"t", "null"}}; return true;
    case T::Bool: out = {{"t", "bool"}, {"v", *value.asBool()}}; return true;
    case T::Int8:
    case T::Int16:
    case T::Int32:
    case T::Int64:
      out = {{"t", kIntTags[int(value.type()) - int(T::Int8)]}, {"v", *value.asInt64()}};
      return true;
    case T::UInt8:
    case T::UInt16:
    case T::UInt32:
    case T::UInt64:
      out = {{"t", kIntTags[int(value.type()) - int(T::Int8)]}, {"v", *value.asUInt64()}};
      return true;
    // Widening a float to double is exact, so the decoder's cast back restores the same number.
    case T::Float: out = {{"t", "f32"}, {"v", doublePayload(*value.asDouble())}}; return true;
    case T::Double: out = {{"t", "f64"}, {"v", doublePayload(*value.asDouble())}}; return true;
    case T::String: return encodeString(*value.asString(), out);
    case T::Data: out = {{"t", "data"}, {"v", base64Encode(*value.asData())}}; return true;
    case T::Date:
      out = {{"t", "date"},
             {"v", doublePayload(value.asDate()->timeIntervalSinceReferenceDate())}};
      return true;
    case T::UUID: out = {{"t", "uuid"}, {"v", value.asUUID()->string()}}; return true;
    case T::Error: return encodeErrorNode(*value.asError(), out, depth, error);
    case T::Array:
    // Arrays and sets share one layout and differ in the tag alone, which is what lets the decoder
    // restore the right kind.
    case T::Set: {
      json items = json::array();
      auto add = [&](const Value& v) {
        json item;
        if (!encodeValueNode(v, item, depth + 1, error)) return false;
        items.push_back(std::move(item));
        return true;
      };
      if (value.isSet()) {
        for (const Value& v : *value.asSet()) if (!add(v)) return false;
      } else {
        for (const Value& v : *value.asArray()) if (!add(v)) return false;
      }
      out = {{"t", value.isSet() ? "set" : "array"}, {"v", std::move(items)}};
      return true;
    }
    case T::Dictionary: {
      json pairs = json::array();
      // A dictionary becomes a list of pairs and not a JSON object, because its keys may be values
      // of other types than strings.
      for (const auto& [k, v] : *value.asDictionary()) {
        json key, item;
        if (!encodeValueNode(k, key, depth + 1, error)) return false;
        if (!encodeValueNode(v, item, depth + 1, error)) return false;
        pairs.push_back(json::array({std::move(key), std::move(item)}));
      }
      out = {{"t", "dict"}, {"v", std::move(pairs)}};
      return true;
    }
  }
  // Reached when the type is none of the cases above.
  error = archiveError(ArchiveError::kEncodeFailed, "A value of unknown type");
  return false;
}

ErrorRef illTyped(std::string message) {
  return archiveError(ArchiveError::kIllTyped, std::move(message));
}

// Declared ahead because error nodes and value nodes decode each other.
std::optional<Value> decodeValueNode(const json& node, int depth, ErrorRef& error);

std::optional<Value> decodeErrorNode(const json& node, int depth, ErrorRef& error) {
  const json* domain = member(node, "domain");
  const json* code = member(node, "code");
  if (!domain || !domain->is_string() || !code) {
    error = illTyped("An error node lacks its domain or code");
    return std::nullopt;
  }
  // The code must fit int64_t: 9223372036854775808, one above the largest, is refused.
  auto codeValue = readInt<int64_t>(*code);
  if (!codeValue) {
    error = illTyped("An error code is not a 64-bit integer");
    return std::nullopt;
  }
  Value::Dictionary info;
  if (const json* infoNode = member(node, "info")) {
    auto decoded = decodeValueNode(*infoNode, depth + 1, error);
    if (!decoded) return std::nullopt;
    // An error's user info must be a dictionary; a well-formed node of another kind, even a null
    // node, fails the error.
    if (!decoded->isDictionary()) {
      error = illTyped("An error's user info is not a dictionary");
      return std::nullopt;
    }
    info = *decoded->asDictionary();
  }
  return Value(Error::make(domain->get<std::string>(), *codeValue, std::move(info)));
}

// A missing "v" and a number outside T give the same error. The value is built from a T, so the
// width named by the tag carries over.
template <typename T>
std::optional<Value> decodeIntNode(const json* v, ErrorRef& error) {
  auto n = v ? readInt<T>(*v) : std::nullopt;
  if (!n) {
    error = illTyped("An integer node is missing its value or out of range");
    return std::nullopt;
  }
  return Value(*n);
}

// Reads one node by its tag and calls itself for the contents. An empty result comes with the
// error set, while a null node gives a filled optional holding a null value, so callers must test
// the optional and not the value.
std::optional<Value> decodeValueNode(const json& node, int depth, ErrorRef& error) {
  if (depth > kArchiveMaxDepth) {
    error = archiveError(ArchiveError::kTooDeep, "The archive nests too deeply");
    return std::nullopt;
  }
  const std::string* tagPtr = tagOf(node);
  if (!tagPtr) {
    error = illTyped("A node has no type tag");
    return std::nullopt;
  }
  const std::string& tag = *tagPtr;
  const json* v = member(node, "v");
  // Sets the error and gives the empty result in one step, so that each malformed case can return
  // it directly.
  auto bad = [&](const char* what) -> std::optional<Value> {
    error = illTyped(std::string("A ") + what + " node is malformed");
    return std::nullopt;
  };

  if (tag == "null") return Value();
  if (tag == "bool") {
    if (!v || !v->is_boolean()) return bad("bool");
    return Value(v->get<bool>());
  }
  if (tag == "i8") return decodeIntNode<int8_t>(v, error);
  if (tag == "i16") return decodeIntNode<int16_t>(v, error);
  if (tag == "i32") return decodeIntNode<int32_t>(v, error);
  if (tag == "i64") return decodeIntNode<int64_t>(v, error);
  if (tag == "u8") return decodeIntNode<uint8_t>(v, error);
  if (tag == "u16") return decodeIntNode<uint16_t>(v, error);
  if (tag == "u32") return decodeIntNode<uint32_t>(v, error);
  if (tag == "u64") return decodeIntNode<uint64_t>(v, error);
  if (tag == "f32" || tag == "f64" || tag == "date") {
    auto d = v ? readDouble(*v) : std::nullopt;
    if (!d) return bad(tag.c_str());
    if (tag == "date") return Value(Date(*d));
    if (tag == "f64") return Value(*d);
    // Casting a finite double beyond the float range is undefined, so 1e39 is refused here. NaN
    // and the infinities have float forms and pass.
    if (std::isfinite(*d) && std::fabs(*d) > FLT_MAX) return bad("f32");
    return Value(static_cast<float>(*d));
  }
  if (tag == "str") {
    // The plain form is tried first; a string that was not valid UTF-8 has just the "b64" member.
    if (v && v->is_string()) return Value(v->get<std::string>());
    const json* b64 = member(node, "b64");
    if (!b64 || !b64->is_string()) return bad("string");
    auto bytes = base64Decode(b64->get_ref<const std::string&>());
    if (!bytes) return bad("string");
    return Value(stringFromData(*bytes));
  }
  if (tag == "data") {
    if (!v || !v->is_string()) return bad("data");
    auto bytes = base64Decode(v->get_ref<const std::string&>());
    if (!bytes) return bad("data");
    return Value(std::move(*bytes));
  }
  if (tag == "uuid") {
    if (!v || !v->is_string()) return bad("UUID");
    auto u = UUID::fromString(v->get_ref<const std::string&>());
    if (!u) return bad("UUID");
    return Value(*u);
  }
  if (tag == "error") return decodeErrorNode(node, depth, error);
  if (tag == "array" || tag == "set") {
    if (!v || !v->is_array()) return bad(tag.c_str());
    Value::Array items;
    items.reserve(v->size());
    for (const json& item : *v) {
      auto decoded = decodeValueNode(item, depth + 1, error);
      if (!decoded) return std::nullopt;
      items.push_back(std::move(*decoded));
    }
    if (tag == "array") return Value(std::move(items));
    // Equal elements merge here without an error, unlike the repeated keys of a dictionary.
    return Value(Value::Set(items.begin(), items.end()));
  }
  if (tag == "dict") {
    if (!v || !v->is_array()) return bad("dictionary");
    Value::Dictionary dict;
    for (const json& pair : *v) {
      // Checked before the two elements are indexed, as a shorter array has no second one.
      if (!pair.is_array() || pair.size() != 2) return bad("dictionary");
      auto key = decodeValueNode(pair[0], depth + 1, error);
      if (!key) return std::nullopt;
      auto item = decodeValueNode(pair[1], depth + 1, error);
      if (!item) return std::nullopt;
      // emplace leaves the dictionary unchanged when the key is there already. Refusing the
      // archive avoids a silent choice between two items.
      if (!dict.emplace(std::move(*key), std::move(*item)).second) {
        error = illTyped("A dictionary holds the same key twice");
        return std::nullopt;
      }
    }
    return Value(std::move(dict));
  }
  // Objects are not built in a value tree. The tag is recognised all the same, so that the error
  // can name the class instead of calling the type unknown.
  if (tag == "obj") {
    const json* cls = member(node, "class");
    std::string name = cls && cls->is_string() ? printable(cls->get_ref<const std::string&>()) : "?";
    error = archiveError(ArchiveError::kDisallowedClass,
                         "An object of class \"" + name + "\" where only values are allowed");
    return std::nullopt;
  }
  error = illTyped("A node of unknown type \"" + printable(tag) + "\"");
  return std::nullopt;
}

// The first value in the tree whose kind `allowed` does not name, or nullptr.
const Value* disallowedValue(const Value& value, const ClassNames& allowed) {
  // The container is tested as well as its contents: an array of strings passes only if both the
  // array and the string class are allowed. The result points into the given tree.
  if (allowed.find(ValueClass::of(value)) == allowed.end()) return &value;
  if (const Value::Array* array = value.asArray()) {
    for (const Value& v : *array)
      if (const Value* bad = disallowedValue(v, allowed)) return bad;
  } else if (const Value::Set* set = value.asSet()) {
    for (const Value& v : *set)
      if (const Value* bad = disallowedValue(v, allowed)) return bad;
  } else if (const Value::Dictionary* dict = value.asDictionary()) {
    for (const auto& [k, v] : *dict) {
      // Keys are held to the same set as items, so a dictionary with number keys needs the number
      // class too.
      if (const Value* bad = disallowedValue(k, allowed)) return bad;
      if (const Value* bad = disallowedValue(v, allowed)) return bad;
    }
  }
  return nullptr;
}

ErrorRef disallowedValueError(const Value& value) {
  return archiveError(ArchiveError::kDisallowedClass, std::string("A value of class \"") +
                                                          ValueClass::of(value) +
                                                          "\" is not allowed here");
}

// The envelope: {"archive": kFormatName, "version": 1, "root": node}.
const json* parseEnvelope(const Data& data, json& doc, ErrorRef& error) {
  // The returned root points into `doc`, so the caller must keep that document alive while it uses
  // the root.
  if (data.empty()) {
    error = archiveError(ArchiveError::kCorrupt, "The archive is empty");
    return nullptr;
  }
  // Runs on the raw bytes, before the parser builds anything. A dictionary node opens the most
  // brackets, one each for the node, the pair list and the pair, which gives the factor 3; the 4
  // leaves room for the envelope.
  if (!jsonDepthWithin(data, 3 * kArchiveMaxDepth + 4)) {
    error = archiveError(ArchiveError::kTooDeep, "The archive nests too deeply");
    return nullptr;
  }
  // Without exceptions a syntax error comes back as a discarded document, which is tested next.
  doc = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    error = archiveError(ArchiveError::kCorrupt, "The archive is not well-formed");
    return nullptr;
  }
  // Tested before the version, so that unrelated JSON is reported as no archive and not as one of
  // an unsupported version.
  const json* format = member(doc, "archive");
  if (!format || !format->is_string() || format->get_ref<const std::string&>() != kFormatName) {
    error = archiveError(ArchiveError::kCorrupt, "The data is not a keyed archive");
    return nullptr;
  }
  const json* version = member(doc, "version");
  auto versionValue = version ? readInt<int64_t>(*version) : std::nullopt;
  if (!versionValue) {
    error = archiveError(ArchiveError::kCorrupt, "The archive has no format version");
    return nullptr;
  }
  // The version must match exactly; a lower number is refused just like a higher one.
  if (*versionValue != kArchiveFormatVersion) {
    error = archiveError(ArchiveError::kUnsupportedVersion,
                         "The archive format version " + std::to_string(*versionValue) +
                             " is not supported");
    return nullptr;
  }
  const json* root = member(doc, "root");
  if (!root) {
    error = archiveError(ArchiveError::kNotFound, "The archive has no root");
    return nullptr;
  }
  return root;
}

// The writer throws on text that is not valid UTF-8. The encoders test their strings beforehand,
// and the catch turns a remaining failure into an ordinary error.
std::optional<Data> writeEnvelope(json root, ErrorRef& error) {
  json doc = {{"archive", kFormatName}, {"version", kArchiveFormatVersion},
              {"root", std::move(root)}};
  try {
    return dataFromString(doc.dump());
  } catch (const std::exception&) {
    error = archiveError(ArchiveError::kEncodeFailed, "The archive could not be written");
    return std::nullopt;
  }
}

// Collections hold objects only; a null in one could not be read back.
ErrorRef nullElement(const std::string& key) {
  return archiveError(ArchiveError::kEncodeFailed,
                      "A collection for key \"" + printable(key) + "\" holds a null object");
}

// Callers may pass null when they do not want the reason. A null error is stored too, which clears
// an old one after a success.
void report(ErrorRef* out, ErrorRef error) {
  if (out) *out = std::move(error);
}

}  // namespace

// Names the class under which an allowed set must list a value. All numbers share one name, so
// such a set cannot accept an i8 and refuse an f64.
const char* ValueClass::of(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return kNull;
    case Value::Type::String: return kString;
    case Value::Type::Data: return kData;
    case Value::Type::Date: return kDate;
    case Value::Type::UUID: return kUUID;
    case Value::Type::Error: return kError;
    case Value::Type::Array: return kArray;
    case Value::Type::Set: return kSet;
    case Value::Type::Dictionary: return kDictionary;
    default: return kNumber;  // bool and every number type
  }
}

// ===================================================================== KeyedArchiver

struct KeyedArchiver::State {
  // The first failure of the run. Child coders hold a pointer to the same State, so a failure in a
  // nested object also stops its parents.
  ErrorRef error;
};

// Null `fields` makes a coder that carries just the state and the depth, as for the root and for
// the elements of a container; put() on it has no effect.
KeyedArchiver::KeyedArchiver(State* state, json* fields, int depth)
    : state_(state), fields_(fields), depth_(depth) {}

KeyedArchiver::~KeyedArchiver() = default;

std::optional<Data> KeyedArchiver::archivedDataWithRootObject(
    const std::shared_ptr<const SecureCoding>& root, ErrorRef* error) {
  if (!root) {
    report(error, archiveError(ArchiveError::kNotFound, "There is no root object to archive"));
    return std::nullopt;
  }
  // The object's encodeWithCoder is code of its class and may throw, and this call reports
  // failures through `error` alone.
  try {
    State state;
    // The top coder stands at depth 0, so the root object itself gets depth 1, the level at which
    // decoding starts.
    KeyedArchiver top(&state, nullptr, 0);
    json node;
    if (top.encodeObjectNode(root, node)) {
      if (auto data = writeEnvelope(std::move(node), state.error)) {
        report(error, nullptr);
        return data;
      }
    }
    report(error, state.error);
  } catch (const std::exception& e) {
    report(error, archiveError(ArchiveError::kEncodeFailed,
                               std::string("Archiving failed: ") + e.what()));
  } catch (...) {
    report(error, archiveError(ArchiveError::kEncodeFailed, "Archiving failed"));
  }
  return std::nullopt;
}

// Takes the root value at depth 1, as unarchivedValue does. A null value is a valid root here,
// whereas an object archive needs a real object.
std::optional<Data> KeyedArchiver::archivedDataWithRootValue(const Value& root, ErrorRef* error) {
  try {
    ErrorRef failure;
    json node;
    if (encodeValueNode(root, node, 1, failure)) {
      if (auto data = writeEnvelope(std::move(node), failure)) {
        report(error, nullptr);
        return data;
      }
    }
    report(error, failure);
  } catch (...) {
    report(error, archiveError(ArchiveError::kEncodeFailed, "Archiving failed"));
  }
  return std::nullopt;
}

// Writes the node and lets the object fill in its fields. The result is true only while the shared
// state holds no error, so callers can stop on false without reporting again.
bool KeyedArchiver::encodeObjectNode(const std::shared_ptr<const SecureCoding>& object,
                                     json& out) {
  if (state_->error) return false;
  // A null object is no failure: it becomes a null node, which decodeObject later gives back as
  // null.
  if (!object) {
    out = {{"t", "null"}};
    return true;
  }
  int depth = depth_ + 1;
  if (depth > kArchiveMaxDepth) {
    // Also where a cycle of strong references ends up.
    failWithError(archiveError(ArchiveError::kTooDeep, "Objects nest too deeply to archive"));
    return false;
  }
  std::string name = object->className();
  if (name.empty() || !isValidUtf8(name)) {
    failWithError(archiveError(ArchiveError::kEncodeFailed, "An object has no usable class name"));
    return false;
  }
  out = {{"t", "obj"}, {"class", std::move(name)}, {"v", json::object()}};
  // The child writes straight into the "v" member of this node, so `out` must not be reassigned
  // while the child is in use.
  KeyedArchiver child(state_, &out["v"], depth);
  object->encodeWithCoder(child);
  // encodeWithCoder returns nothing, so a failure in it shows in the shared state alone.
  return !state_->error;
}

// Stores a finished node among this object's fields. A key used twice keeps the later node, and
// after an error nothing more is stored.
void KeyedArchiver::put(const std::string& key, json node) {
  if (state_->error || !fields_) return;
  if (!isValidUtf8(key)) {
    failWithError(archiveError(ArchiveError::kEncodeFailed, "A key is not valid UTF-8"));
    return;
  }
  (*fields_)[key] = std::move(node);
}

void KeyedArchiver::encodeObject_forKey(const std::shared_ptr<const SecureCoding>& object,
                                        const std::string& key) {
  json node;
  if (encodeObjectNode(object, node)) put(key, std::move(node));
}

// The value's error is collected locally and then passed to failWithError, which keeps an earlier
// one if there is any. The node is stored only when the whole tree was encoded.
void KeyedArchiver::encodeValue_forKey(const Value& value, const std::string& key) {
  if (state_->error) return;
  json node;
  ErrorRef failure;
  if (!encodeValueNode(value, node, depth_ + 1, failure)) {
    failWithError(failure);
    return;
  }
  put(key, std::move(node));
}

// The typed encoders from here on wrap their argument in a Value, so the C++ type picks the tag:
// an int32_t is written as i32 even when it would fit i8.
void KeyedArchiver::encodeInt32_forKey(int32_t value, const std::string& key) {
  encodeValue_forKey(Value(value), key);
}
void KeyedArchiver::encodeInt64_forKey(int64_t value, const std::string& key) {
  encodeValue_forKey(Value(value), key);
}
void KeyedArchiver::encodeBool_forKey(bool value, const std::string& key) {
  encodeValue_forKey(Value(value), key);
}
void KeyedArchiver::encodeDouble_forKey(double value, const std::string& key) {
  encodeValue_forKey(Value(value), key);
}
// Text that is not valid UTF-8 does not fail here as it would in a key; it is stored in the base64
// form.
void KeyedArchiver::encodeString_forKey(const std::string& value, const std::string& key) {
  encodeValue_forKey(Value(value), key);
}
void KeyedArchiver::encodeUUID_forKey(const UUID& value, const std::string& key) {
  encodeValue_forKey(Value(value), key);
}
void KeyedArchiver::encodeDate_forKey(const Date& value, const std::string& key) {
  encodeValue_forKey(Value(value), key);
}
void KeyedArchiver::encodeData_forKey(const Data& value, const std::string& key) {
  encodeValue_forKey(Value(value), key);
}
void KeyedArchiver::encodeError_forKey(const ErrorRef& value, const std::string& key) {
  encodeValue_forKey(Value(value), key);
}

// The array or dictionary node uses up a level itself. Without this test an empty one, which has
// no elements to be checked, could sit one level past the limit.
bool KeyedArchiver::mayOpenContainer() {
  if (state_->error) return false;
  if (depth_ + 1 > kArchiveMaxDepth) {
    failWithError(archiveError(ArchiveError::kTooDeep, "Objects nest too deeply to archive"));
    return false;
  }
  return true;
}

bool KeyedArchiver::encodeElementNode(const std::shared_ptr<const SecureCoding>& object, const std::string& key,
                                      json& out) {
  // encodeObjectNode would accept the null and write a null node, so the refusal has to come
  // first.
  if (!object) {
    failWithError(nullElement(key));
    return false;
  }
  return encodeObjectNode(object, out);
}

// With this coder at depth 1 the array node is at 2, so the inner coder gets depth 2 and the
// elements end up at 3. decodeObjectList counts the same way.
void KeyedArchiver::encodeObjectList(
    const std::vector<std::shared_ptr<const SecureCoding>>& objects, const std::string& key) {
  if (!mayOpenContainer()) return;
  // The elements sit one level below the array node.
  KeyedArchiver inner(state_, nullptr, depth_ + 1);
  json items = json::array();
  for (const auto& object : objects) {
    json node;
    // The reason is already in the shared state, so leaving is enough; the partial list is
    // dropped.
    if (!inner.encodeElementNode(object, key, node)) return;
    items.push_back(std::move(node));
  }
  put(key, json{{"t", "array"}, {"v", std::move(items)}});
}

void KeyedArchiver::encodeObjectPairs(
    const std::vector<std::pair<Value, std::shared_ptr<const SecureCoding>>>& pairs,
    const std::string& key) {
  if (!mayOpenContainer()) return;
  KeyedArchiver inner(state_, nullptr, depth_ + 1);
  json items = json::array();
  for (const auto& [k, object] : pairs) {
    json keyNode, node;
    ErrorRef failure;
    // Keys are plain values and go through the free function, which takes the depth as given.
    // depth_ + 2 puts a key on the same level as its object, for which the inner coder adds one
    // itself.
    if (!encodeValueNode(k, keyNode, depth_ + 2, failure)) {
      failWithError(failure);
      return;
    }
    if (!inner.encodeElementNode(object, key, node)) return;
    items.push_back(json::array({std::move(keyNode), std::move(node)}));
  }
  put(key, json{{"t", "dict"}, {"v", std::move(items)}});
}

// The first error stays, since later ones are often its consequences. A null argument still counts
// as a failure and gets a general message.
void KeyedArchiver::failWithError(ErrorRef error) {
  if (!state_->error) {
    state_->error = error ? std::move(error)
                          : archiveError(ArchiveError::kEncodeFailed, "Archiving failed");
  }
}

ErrorRef KeyedArchiver::error() const { return state_->error; }

// =================================================================== KeyedUnarchiver

struct KeyedUnarchiver::State {
  // The table and the context are borrowed from the caller for one unarchiving run and are not
  // owned here.
  const ClassTable* table = nullptr;
  const DecodingContext* context = nullptr;
  ErrorRef error;
  // Keeps the first error. A null argument would leave the state without one, so callers must pass
  // a real error.
  void fail(ErrorRef e) {
    if (!error) error = std::move(e);
  }
};

// `fields` points into the parsed document, which the entry point keeps alive until the last coder
// is done.
KeyedUnarchiver::KeyedUnarchiver(State* state, const json* fields, int depth)
    : state_(state), fields_(fields), depth_(depth) {}

KeyedUnarchiver::~KeyedUnarchiver() = default;

ErrorRef KeyedUnarchiver::wrongClassError(std::string_view expected) {
  return illTyped("The root object is not a " + printable(expected));
}

const DecodingContext* KeyedUnarchiver::decodingContext() const { return state_->context; }

SecureCodingRef KeyedUnarchiver::unarchivedObjectOfClasses(const ClassNames& allowed,
                                                           const Data& data, ErrorRef* error,
                                                           const ClassTable& table,
                                                           const DecodingContext* context) {
  try {
    // Declared here because the root and the fields of each coder point into it; it must outlive
    // the decoding below.
    json doc;
    ErrorRef failure;
    const json* root = parseEnvelope(data, doc, failure);
    if (!root) {
      report(error, failure);
      return nullptr;
    }
    // A null root would otherwise be reported as ill-typed by decodeObjectNode; this makes it a
    // missing object.
    if (isNullNode(*root)) {
      report(error, archiveError(ArchiveError::kNotFound, "The archive holds no root object"));
      return nullptr;
    }
    State state;
    state.table = &table;
    state.context = context;
    // The class's decode function may throw, and the handlers below turn that into a
    // corrupt-archive error.
    SecureCodingRef object = decodeObjectNode(&state, *root, allowed, 1);
    if (state.error || !object) {
      report(error, state.error ? state.error
                                : archiveError(ArchiveError::kNotFound, "No root object"));
      return nullptr;
    }
    report(error, nullptr);
    return object;
  } catch (const std::exception& e) {
    report(error, archiveError(ArchiveError::kCorrupt, std::string("Unarchiving failed: ") + e.what()));
  } catch (...) {
    report(error, archiveError(ArchiveError::kCorrupt, "Unarchiving failed"));
  }
  return nullptr;
}

// Both stages write to the same failure, so one report serves for a bad envelope and a bad node.
// Null reaches the caller's error when a value was read.
std::optional<Value> KeyedUnarchiver::unarchivedValue(const Data& data, ErrorRef* error) {
  try {
    json doc;
    ErrorRef failure;
    const json* root = parseEnvelope(data, doc, failure);
    std::optional<Value> value;
    if (root) value = decodeValueNode(*root, 1, failure);
    report(error, value ? nullptr : failure);
    return value;
  } catch (...) {
    report(error, archiveError(ArchiveError::kCorrupt, "Unarchiving failed"));
  }
  return std::nullopt;
}

// The tree is decoded in full and then tested against the set. The first step has already cleared
// the caller's error by then, so a refusal must report its own.
std::optional<Value> KeyedUnarchiver::unarchivedValueOfClasses(const ClassNames& allowed,
                                                              const Data& data, ErrorRef* error) {
  auto value = unarchivedValue(data, error);
  if (!value) return std::nullopt;
  if (const Value* bad = disallowedValue(*value, allowed)) {
    report(error, disallowedValueError(*bad));
    return std::nullopt;
  }
  return value;
}

// Builds an object from its node. A null result comes with an error in the state, a rule the list
// and pair decoders rely on when they stop at a null without reporting it.
SecureCodingRef KeyedUnarchiver::decodeObjectNode(State* state, const json& node,
                                                  const ClassNames& allowed, int depth) {
  if (state->error) return nullptr;
  if (depth > kArchiveMaxDepth) {
    state->fail(archiveError(ArchiveError::kTooDeep, "The archive nests too deeply"));
    return nullptr;
  }
  if (!isObjectNode(node)) {
    state->fail(illTyped("An object was expected"));
    return nullptr;
  }
  const json* cls = member(node, "class");
  const json* fields = member(node, "v");
  if (!cls || !cls->is_string() || !fields || !fields->is_object()) {
    state->fail(illTyped("An object node is malformed"));
    return nullptr;
  }
  const std::string& name = cls->get_ref<const std::string&>();
  // The allowed set is asked before the table, so the decode function of a class outside the set
  // does not run, and the error says disallowed even for an unknown name.
  if (allowed.find(name) == allowed.end()) {
    state->fail(archiveError(ArchiveError::kDisallowedClass,
                             "The class \"" + printable(name) + "\" is not allowed here"));
    return nullptr;
  }
  const ClassDescriptor* descriptor = state->table->find(name);
  if (!descriptor) {
    state->fail(archiveError(ArchiveError::kUnknownClass,
                             "The class \"" + printable(name) + "\" is not known"));
    return nullptr;
  }
  // The coder lives on the stack for this one decode call, so a class must not keep a reference to
  // it.
  KeyedUnarchiver coder(state, fields, depth);
  SecureCodingRef object = descriptor->decode(coder);
  // A class may return an object although one of its reads failed; the recorded error wins and
  // that object is dropped.
  if (state->error) return nullptr;
  // A null without a recorded error would look like an absent object to the caller, so it gets an
  // error of its own.
  if (!object) {
    state->fail(archiveError(ArchiveError::kClassFailed,
                             "The class \"" + printable(name) + "\" could not decode its fields"));
  }
  return object;
}

// A missing key, a null node and a coder whose run has already failed all give null. The typed
// readers therefore treat them alike as absent and add no error.
const json* KeyedUnarchiver::field(const std::string& key) const {
  if (state_->error || !fields_) return nullptr;
  auto it = fields_->find(key);
  if (it == fields_->end() || isNullNode(*it)) return nullptr;
  return &*it;
}

// Differs from field(): a key stored with a null node counts as present here, though reading it
// gives nothing.
bool KeyedUnarchiver::containsValueForKey(const std::string& key) const {
  return fields_ && fields_->is_object() && fields_->find(key) != fields_->end();
}

// An empty result means either absent or malformed; error() tells the two apart, as just the
// second one fails the run.
std::optional<Value> KeyedUnarchiver::decodeValueForKey(const std::string& key) {
  const json* node = field(key);
  if (!node) return std::nullopt;
  ErrorRef failure;
  auto value = decodeValueNode(*node, depth_ + 1, failure);
  if (!value) state_->fail(failure);
  return value;
}

std::optional<Value> KeyedUnarchiver::decodeValueOfClasses_forKey(const ClassNames& allowed,
                                                                 const std::string& key) {
  auto value = decodeValueForKey(key);
  if (!value) return std::nullopt;
  // A value of a class outside the set fails the whole run and is not treated as absent.
  if (const Value* bad = disallowedValue(*value, allowed)) {
    state_->fail(disallowedValueError(*bad));
    return std::nullopt;
  }
  return value;
}

namespace {
ErrorRef wrongType(const std::string& key, const char* expected) {
  return illTyped("The value for key \"" + printable(key) + "\" is not " + expected);
}
}  // namespace

int64_t KeyedUnarchiver::decodeInt64ForKey(const std::string& key) {
  auto v = decodeValueForKey(key);
  if (!v) return 0;
  // Integers of other widths pass as well, so a field written as u8 can be read here. Among them
  // u64 alone can exceed the signed range, as 9223372036854775808 does, and needs the extra test.
  if (!v->isInteger() ||
      (v->type() == Value::Type::UInt64 &&
       *v->asUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    state_->fail(wrongType(key, "a 64-bit integer"));
    return 0;
  }
  return *v->asInt64();
}

int32_t KeyedUnarchiver::decodeInt32ForKey(const std::string& key) {
  auto v = decodeValueForKey(key);
  if (!v) return 0;
  auto n = v->isInteger() ? v->asInt64() : std::nullopt;
  // The range decides and not the stored width: a u8 of 200 is accepted, an i64 of 3000000000 is
  // refused.
  if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
    state_->fail(wrongType(key, "a 32-bit integer"));
    return 0;
  }
  return static_cast<int32_t>(*n);
}

namespace {

// A typed read: absent answers `absent` quietly, a value of another kind fails the archive.
template <typename R, typename Is, typename Get>
R decodeTyped(KeyedUnarchiver& coder, const std::string& key, const char* what, R absent, Is is,
              Get get) {
  auto v = coder.decodeValueForKey(key);
  if (!v) return absent;
  // This test protects `get`, which reads the value as that kind without checking.
  if (!((*v).*is)()) {
    // A free function has no access to the coder's state, so the failure goes through the public
    // call.
    coder.failWithError(wrongType(key, what));
    return absent;
  }
  return get(*v);
}

}  // namespace

// A missing key reads as false, like a stored false; containsValueForKey can tell them apart.
bool KeyedUnarchiver::decodeBoolForKey(const std::string& key) {
  return decodeTyped(*this, key, "a bool", false, &Value::isBool,
                     [](const Value& v) { return *v.asBool(); });
}

double KeyedUnarchiver::decodeDoubleForKey(const std::string& key) {
  return decodeTyped(*this, key, "a number", 0.0, &Value::isNumber,
                     [](const Value& v) { return *v.asDouble(); });
}

std::optional<std::string> KeyedUnarchiver::decodeStringForKey(const std::string& key) {
  return decodeTyped(*this, key, "a string", std::optional<std::string>{}, &Value::isString,
                     [](const Value& v) { return std::optional<std::string>(*v.asString()); });
}

std::optional<UUID> KeyedUnarchiver::decodeUUIDForKey(const std::string& key) {
  return decodeTyped(*this, key, "a UUID", std::optional<UUID>{}, &Value::isUUID,
                     [](const Value& v) { return v.asUUID(); });
}

std::optional<Date> KeyedUnarchiver::decodeDateForKey(const std::string& key) {
  return decodeTyped(*this, key, "a date", std::optional<Date>{}, &Value::isDate,
                     [](const Value& v) { return v.asDate(); });
}

std::optional<Data> KeyedUnarchiver::decodeDataForKey(const std::string& key) {
  return decodeTyped(*this, key, "data", std::optional<Data>{}, &Value::isData,
                     [](const Value& v) { return std::optional<Data>(*v.asData()); });
}

// The result is an error stored as data. It is separate from error(), which holds the reason why
// decoding itself failed.
ErrorRef KeyedUnarchiver::decodeErrorForKey(const std::string& key) {
  return decodeTyped(*this, key, "an error", ErrorRef{}, &Value::isError,
                     [](const Value& v) { return v.asError(); });
}

// Null without a recorded error means the key is absent or holds null, so callers that need the
// object must test for that themselves.
SecureCodingRef KeyedUnarchiver::decodeObject(const ClassNames& allowed, const std::string& key) {
  const json* node = field(key);
  if (!node) return nullptr;
  return decodeObjectNode(state_, *node, allowed, depth_ + 1);
}

// Finds the item list of an array or dictionary node. An absent key gives null quietly; a wrong
// tag or a "v" that is no list gives null and fails the run.
const json* KeyedUnarchiver::containerItems(const std::string& key, const char* tag, const char* what) {
  const json* node = field(key);
  if (!node) return nullptr;
  const std::string* nodeTag = tagOf(*node);
  const json* items = member(*node, "v");
  if (!nodeTag || *nodeTag != tag || !items || !items->is_array()) {
    state_->fail(wrongType(key, what));
    return nullptr;
  }
  // The counterpart of mayOpenContainer: the container counts as a level even when it is empty.
  if (depth_ + 1 > kArchiveMaxDepth) {
    state_->fail(archiveError(ArchiveError::kTooDeep, "The archive nests too deeply"));
    return nullptr;
  }
  return items;
}

// None means absent or failed, while a stored empty array gives an empty vector. For a coder at
// depth 1 the elements are read at depth 3, as they were written.
std::optional<std::vector<SecureCodingRef>> KeyedUnarchiver::decodeObjectList(
    const ClassNames& allowed, const std::string& key) {
  const json* items = containerItems(key, "array", "an array of objects");
  if (!items) return std::nullopt;
  std::vector<SecureCodingRef> out;
  out.reserve(items->size());
  for (const json& item : *items) {
    SecureCodingRef object = decodeObjectNode(state_, item, allowed, depth_ + 2);
    // One bad element discards the list. A null node is bad here too, because decodeObjectNode
    // demands an object.
    if (!object) return std::nullopt;
    out.push_back(std::move(object));
  }
  return out;
}

std::optional<std::vector<std::pair<Value, SecureCodingRef>>> KeyedUnarchiver::decodeObjectPairs(
    const ClassNames& allowed, const std::string& key, bool uuidKeys) {
  const json* items = containerItems(key, "dict", "a dictionary of objects");
  if (!items) return std::nullopt;
  std::vector<std::pair<Value, SecureCodingRef>> out;
  // The result is a vector in stored order, which would accept repeated keys, so the keys met so
  // far are tracked separately.
  Value::Set seen;
  for (const json& pair : *items) {
    if (!pair.is_array() || pair.size() != 2) {
      state_->fail(wrongType(key, "a dictionary of objects"));
      return std::nullopt;
    }
    ErrorRef failure;
    auto k = decodeValueNode(pair[0], depth_ + 2, failure);
    if (!k) {
      state_->fail(failure);
      return std::nullopt;
    }
    // The caller picks one key kind for the whole dictionary, and a single key of another kind
    // fails it.
    if (uuidKeys ? !k->isUUID() : !k->isString()) {
      state_->fail(wrongType(key, uuidKeys ? "a dictionary with UUID keys"
                                           : "a dictionary with string keys"));
      return std::nullopt;
    }
    // Inserts a copy, because the key itself is moved into the result further down.
    if (!seen.insert(*k).second) {
      state_->fail(illTyped("A dictionary holds the same key twice"));
      return std::nullopt;
    }
    SecureCodingRef object = decodeObjectNode(state_, pair[1], allowed, depth_ + 2);
    if (!object) return std::nullopt;
    out.emplace_back(std::move(*k), std::move(object));
  }
  return out;
}

// Covers an object that decoded well but has another type than the one asked for; it fails the run
// like a malformed node.
void KeyedUnarchiver::failWrongType(const std::string& className) {
  state_->fail(illTyped("An object of class \"" + printable(className) +
                        "\" is not of the type the caller expects"));
}

// State::fail would store a null as no error and the failure would be lost, so a null is replaced
// by a general message.
void KeyedUnarchiver::failWithError(ErrorRef error) {
  state_->fail(error ? std::move(error)
                     : archiveError(ArchiveError::kClassFailed, "A class failed to decode"));
}

ErrorRef KeyedUnarchiver::error() const { return state_->error; }

}  // namespace platform
