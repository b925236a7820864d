/*
 * Turns XML property lists into Value trees. pugixml parses the text, the first element inside
 * plist is taken as the root, and parseNode walks down from there, recursing for arrays and
 * dictionaries. A failure at any depth leaves its reason in the shared why string and returns
 * nullopt, which the levels above pass up until propertyListFromXML wraps the reason in a
 * malformed error. A file that can't be read keeps the error from the file layer instead.
 */
#include "platform/device/property_list.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/files/files.h"
#include "platform/runtime/base64.h"

namespace platform::device {

namespace {

// Property lists are shallow in practice; the bound keeps a hostile file from
// exhausting the stack.
constexpr int kMaxDepth = 64;

ErrorRef malformed(const std::string& why) {
  return Error::withDescription(PropertyListError::kDomain, PropertyListError::kMalformed, why);
}

// Property-list data may be wrapped over lines and its padding left off.
std::optional<Data> decodeDataText(std::string_view text) {
  // Whitespace goes first, because the padding is worked out from the length: "AQ" becomes "AQ==",
  // while "AQ" with a newline still in it would get a single sign.
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact += c;
  while (compact.size() % 4 != 0) compact += '=';
  return platform::base64Decode(compact);
}

// "2020-05-01T12:00:00Z"
std::optional<Date> parseDate(const std::string& text) {
  struct tm tm {};
  // %n adds nothing to the 6 that sscanf returns, and is reached only after the Z has matched.
  // Without the Z, consumed stays 0; with text after it, consumed falls short of the length; both
  // are refused.
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      static_cast<size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, so 2020-05 becomes 120 and 4; timegm then
  // reads the fields as UTC, where mktime would apply the local zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t t = timegm(&tm);
  return Date::fromUnixTime(static_cast<double>(t));
}

std::optional<Value> parseNode(const pugi::xml_node& node, int depth, std::string& why) {
  if (depth > kMaxDepth) {
    why = "nested too deeply";
    return std::nullopt;
  }
  const std::string name = node.name();
  const std::string text = node.child_value();
  if (name == "string") return Value(text);
  if (name == "true") return Value(true);
  if (name == "false") return Value(false);
  if (name == "integer") {
    // strtoll reports overflow through errno and never clears it, so an old error would condemn a
    // good number. Empty text needs its own test, since end then points at the terminator just as
    // it does after a full parse.
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0') {
      why = "bad integer";
      return std::nullopt;
    }
    return Value(static_cast<int64_t>(n));
  }
  if (name == "real") {
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') {
      why = "bad real";
      return std::nullopt;
    }
    return Value(d);
  }
  if (name == "date") {
    auto date = parseDate(text);
    if (!date) {
      why = "bad date";
      return std::nullopt;
    }
    return Value(*date);
  }
  if (name == "data") {
    auto data = decodeDataText(text);
    if (!data) {
      why = "bad data";
      return std::nullopt;
    }
    return Value(std::move(*data));
  }
  if (name == "array") {
    Value::Array array;
    for (const auto& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      auto v = parseNode(child, depth + 1, why);
      if (!v) return std::nullopt;
      array.push_back(std::move(*v));
    }
    return Value(std::move(array));
  }
  if (name == "dict") {
    Value::Dictionary dict;
    // Holds a key that waits for its value, so key and value elements must alternate; one left
    // over at the end is an error. A repeated key keeps its last value.
    std::optional<std::string> key;
    for (const auto& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      if (!key) {
        if (std::string(child.name()) != "key") {
          why = "dictionary value without a key";
          return std::nullopt;
        }
        key = child.child_value();
        continue;
      }
      auto v = parseNode(child, depth + 1, why);
      if (!v) return std::nullopt;
      dict.insert_or_assign(Value(*key), std::move(*v));
      key.reset();
    }
    if (key) {
      why = "dictionary key without a value";
      return std::nullopt;
    }
    return Value(std::move(dict));
  }
  why = "unknown element <" + name + ">";
  return std::nullopt;
}

}  // namespace

std::optional<Value> propertyListFromXML(std::string_view xml, ErrorRef* error) {
  pugi::xml_document doc;
  // No entity expansion beyond the XML built-ins: pugixml never loads external ones.
  const auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!result) {
    if (error) *error = malformed(std::string("not XML: ") + result.description());
    return std::nullopt;
  }
  pugi::xml_node root = doc.child("plist");
  if (!root) {
    if (error) *error = malformed("no plist element");
    return std::nullopt;
  }
  pugi::xml_node first;
  // Text nodes are passed over to find the root; elements after it are ignored.
  for (const auto& child : root.children()) {
    if (child.type() == pugi::node_element) {
      first = child;
      break;
    }
  }
  if (!first) {
    if (error) *error = malformed("empty plist");
    return std::nullopt;
  }
  std::string why;
  auto value = parseNode(first, 0, why);
  if (!value && error) *error = malformed(why);
  return value;
}

std::optional<Value> readPropertyListFile(const std::string& path, ErrorRef* error) {
  auto data = files::readFile(path, error);
  if (!data) return std::nullopt;
  return propertyListFromXML(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), error);
}

}  // namespace platform::device
