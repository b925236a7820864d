/*
 * Converts host values into typed handler fields, one overload per field type, each answering
 * whether the value fitted. Scalars go through readAs and lists through readList, which calls the
 * overloads again for each element, so a list of host objects uses the single-object reader.
 * Results are built aside and assigned last, so a false answer leaves the target as it was.
 */
#include "plugins/assistant-media/fields.h"

using platform::Value;

namespace {

// The value as `as` reads it, written only when it reads.
template <typename T, typename As>
bool readAs(const Value& value, T& out, As as) {
  const auto read = (value.*as)();
  // This tests whether a reading exists, not what it holds, so a false or a 0 still counts as read
  // and is written.
  if (!read) return false;
  out = *read;
  return true;
}

// A list whose every element reads as T (each starting as `blank`); nothing is written
// unless all do.
template <typename T>
bool readList(const Value& value, std::vector<T>& out, const T& blank) {
  const auto* list = value.asArray();
  if (!list) return false;
  std::vector<T> read;
  for (const auto& element : *list) {
    // Each element is read in place into a copy of blank. If the second of three does not fit, the
    // first is dropped with the local list and out keeps its old contents; an empty list succeeds
    // and empties out.
    if (!QDAssistantReadField(element, read.emplace_back(blank))) return false;
  }
  out = std::move(read);
  return true;
}

}  // namespace

bool QDAssistantReadField(const Value& value, std::string& out) { return readAs(value, out, &Value::asString); }

bool QDAssistantReadField(const Value& value, bool& out) { return readAs(value, out, &Value::asBool); }

// A bool is not taken for a number here, although the value converts it.
bool QDAssistantReadField(const Value& value, int64_t& out) {
  return !value.isBool() && readAs(value, out, &Value::asInt64);
}

bool QDAssistantReadField(const Value& value, uint64_t& out) {
  return !value.isBool() && readAs(value, out, &Value::asUInt64);
}

bool QDAssistantReadField(const Value& value, double& out) {
  return !value.isBool() && readAs(value, out, &Value::asDouble);
}

bool QDAssistantReadField(const Value& value, float& out) {
  double number = 0;
  if (!QDAssistantReadField(value, number)) return false;
  out = static_cast<float>(number);
  return true;
}

bool QDAssistantReadField(const Value& value, Value& out) {
  out = value;
  return true;
}

bool QDAssistantReadField(const Value& value, std::vector<std::string>& out) {
  return readList(value, out, std::string());
}

bool QDAssistantReadField(const Value& value, platform::assistanthost::HostObject& out) {
  const auto* dictionary = value.asDictionary();
  if (!dictionary) return false;
  auto object = platform::assistanthost::HostObject::fromDictionary(*dictionary);
  if (!object) return false;
  out = std::move(*object);
  return true;
}

bool QDAssistantReadField(const Value& value, std::vector<platform::assistanthost::HostObject>& out) {
  return readList(value, out, platform::assistanthost::HostObject("", ""));
}

// Being a non-template, this overload is chosen over the header's optional template, and it starts
// from an object made with two empty strings instead of a default-constructed one.
bool QDAssistantReadField(const Value& value, std::optional<platform::assistanthost::HostObject>& out) {
  if (value.isNull()) {
    out.reset();
    return true;
  }
  platform::assistanthost::HostObject object("", "");
  if (!QDAssistantReadField(value, object)) return false;
  out = std::move(object);
  return true;
}

bool QDAssistantReadField(const Value& value, std::optional<QDURL>& out) {
  if (value.isNull()) {
    out.reset();
    return true;
  }
  const auto* text = value.asString();
  if (!text) return false;
  auto url = QDURL::parse(*text);
  // Text that does not parse is refused and the previous URL stays; only null clears it.
  if (!url) return false;
  out = std::move(url);
  return true;
}
