// Arbitrary bytes into the XML property-list reader. A failure must come with an error
// of the reader's domain. What reads must write back as a property list (written here,
// plainly) that reads to an equal value.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/device/property_list.h"

namespace {

using platform::Value;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_property_list: %s\n", what);
    std::abort();
  }
}

// The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall
// under the 0x20 test. Control characters become numeric references, since an XML parser may
// normalise raw ones: a carriage return is written as &#13; and not read back as a newline.
void escaped(const std::string& text, std::string& out) {
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        if (c < 0x20) out += "&#" + std::to_string(c) + ";";
        else out += static_cast<char>(c);
    }
  }
}

// Three bytes make four characters, and a rest of one or two is padded. The single byte 0x4D gives
// v = 0x4D0000, whose top two groups of six bits are 19 and 16, so the result is TQ==.
std::string base64(const platform::Data& data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The bound is written as a sum because data.size() - 2 would wrap round for fewer than two
  // bytes. Empty data passes all three tests and gives an empty string.
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (i + 1 == data.size()) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    for (int shift : {18, 12, 6}) out += alphabet[(v >> shift) & 63];
    out += "=";
  }
  return out;
}

// False for a value the format cannot hold as it stands (a date outside years 0-9999).
bool write(const Value& v, std::string& out) {
  if (v.isBool()) {
    out += *v.asBool() ? "<true/>" : "<false/>";
    return true;
  }
  if (v.type() == Value::Type::Int64) {
    out += "<integer>" + std::to_string(*v.asInt64()) + "</integer>";
    return true;
  }
  // The stored type picks the element, so a double holding 2 is written as a real and not as an
  // integer. Seventeen significant digits are enough to read any finite double back exactly.
  if (v.type() == Value::Type::Double) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", *v.asDouble());
    out += std::string("<real>") + buffer + "</real>";
    return true;
  }
  if (const std::string* s = v.type() == Value::Type::String ? v.asString() : nullptr) {
    out += "<string>";
    escaped(*s, out);
    out += "</string>";
    return true;
  }
  if (const auto* data = v.type() == Value::Type::Data ? v.asData() : nullptr) {
    out += "<data>" + base64(*data) + "</data>";
    return true;
  }
  if (v.type() == Value::Type::Date) {
    const auto date = v.asDate();
    const double unix = date->timeIntervalSince1970();
    // The test is negated so that NaN, for which both comparisons are false, is refused too. It
    // must precede the cast, because converting a double outside the range of time_t is undefined.
    if (!(unix >= -62167219200.0 && unix <= 253402300799.0)) return false;
    const time_t t = static_cast<time_t>(unix);
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return false;
    char buffer[64];
    // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 are written as 2000-01. The range
    // test above keeps the year within four digits.
    std::snprintf(buffer, sizeof buffer, "<date>%04d-%02d-%02dT%02d:%02d:%02dZ</date>", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out += buffer;
    return true;
  }
  if (const auto* array = v.asArray()) {
    out += "<array>";
    for (const Value& item : *array) {
      // One value that cannot be written ends the whole walk. The output is then left with open
      // elements, and the caller discards it.
      if (!write(item, out)) return false;
    }
    out += "</array>";
    return true;
  }
  if (const auto* dict = v.asDictionary()) {
    out += "<dict>";
    for (const auto& [key, item] : *dict) {
      check(key.asString() != nullptr, "a dictionary key that is not a string");
      out += "<key>";
      escaped(*key.asString(), out);
      out += "</key>";
      if (!write(item, out)) return false;
    }
    out += "</dict>";
    return true;
  }
  // Reached when no branch above matched. check() aborts here, so the return only completes the
  // function.
  check(false, "a value of a kind property lists do not hold");
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  platform::ErrorRef error;
  auto value = platform::device::propertyListFromXML(xml, &error);
  if (!value) {
    // The error is tested for null before its domain is read, so a failure that sets no error is
    // reported by message.
    check(error && error->domain() == platform::device::PropertyListError::kDomain,
          "a failure without the reader's error");
    return 0;
  }
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  // A false result means the format cannot express the value, which is no fault of the reader, so
  // the input is dropped.
  if (!write(*value, out)) return 0;
  out += "</plist>";
  platform::ErrorRef again;
  auto back = platform::device::propertyListFromXML(out, &again);
  check(back.has_value(), "a written property list does not read");
  // Values are compared, not text, because the input may use other spacing or escapes than the
  // plain form written here.
  check(*back == *value, "a property list does not survive writing");
  return 0;
}
