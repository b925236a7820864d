/*
 * Turns a Value tree into the bytes of an XML property list. xmlDataFromPropertyList builds the
 * declaration and the plist element, write appends a node for the value and recurses into
 * containers, and pugixml then serializes the finished document. A value with no XML form makes
 * write return false with a reason, and the half-built document is dropped, so a caller gets the
 * whole list or nothing.
 */
#include "platform/device/property_list_writer.h"

#include <pugixml.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "platform/device/property_list.h"
#include "platform/runtime/base64.h"
#include "platform/runtime/date.h"

namespace platform::device {
namespace {

// Matches the bound in the reader; a higher one here would let out lists that propertyListFromXML
// refuses.
constexpr int kMaxDepth = 64;

std::string isoDate(const Date& date) {
  // floor, unlike the truncation of a plain cast, keeps times before 1970 on the right second:
  // -0.5 becomes -1, written 1969-12-31T23:59:59Z, where truncation would give the first second of
  // 1970.
  double seconds = std::floor(date.timeIntervalSince1970());
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

bool write(pugi::xml_node parent, const Value& value, int depth, std::string& why) {
  if (depth > kMaxDepth) {
    why = "nested too deeply";
    return false;
  }
  if (value.isBool()) {
    parent.append_child(*value.asBool() ? "true" : "false");
    return true;
  }
  if (value.isInteger()) {
    std::string text = value.asInt64() ? std::to_string(*value.asInt64()) : std::to_string(*value.asUInt64());
    parent.append_child("integer").text().set(text.c_str());
    return true;
  }
  if (value.isNumber()) {
    std::ostringstream text;
    // 17 significant digits are enough for a double to read back as the same value; 2.5 still
    // comes out as 2.5, but 0.1 as 0.10000000000000001.
    text.precision(17);
    text << *value.asDouble();
    parent.append_child("real").text().set(text.str().c_str());
    return true;
  }
  if (const std::string* s = value.asString()) {
    parent.append_child("string").text().set(s->c_str());
    return true;
  }
  if (const Data* d = value.asData()) {
    parent.append_child("data").text().set(platform::base64Encode(*d).c_str());
    return true;
  }
  if (auto date = value.asDate()) {
    parent.append_child("date").text().set(isoDate(*date).c_str());
    return true;
  }
  if (const Value::Array* array = value.asArray()) {
    pugi::xml_node node = parent.append_child("array");
    for (const Value& element : *array) {
      if (!write(node, element, depth + 1, why)) return false;
    }
    return true;
  }
  if (const Value::Dictionary* dictionary = value.asDictionary()) {
    pugi::xml_node node = parent.append_child("dict");
    for (const auto& [key, element] : *dictionary) {
      const std::string* name = key.asString();
      if (!name) {
        why = "dictionary key is not a string";
        return false;
      }
      // The key goes in right before its value, the pairing the reader relies on.
      node.append_child("key").text().set(name->c_str());
      if (!write(node, element, depth + 1, why)) return false;
    }
    return true;
  }
  why = "value has no property-list form";
  return false;
}

}  // namespace

std::optional<Data> xmlDataFromPropertyList(const Value& root, ErrorRef* error) {
  pugi::xml_document document;
  // If the document has no declaration, save adds one that doesn't name the encoding, so this one
  // is put in first.
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  pugi::xml_node plist = document.append_child("plist");
  plist.append_attribute("version") = "1.0";
  std::string why;
  if (!write(plist, root, 0, why)) {
    if (error) *error = Error::withDescription(PropertyListError::kDomain, PropertyListError::kMalformed, why);
    return std::nullopt;
  }
  std::ostringstream out;
  document.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
  std::string text = out.str();
  return Data(text.begin(), text.end());
}

}  // namespace platform::device
