#include "plugins/assistant-media/fields.h"

using platform::Value;

bool QDAssistantReadField(const Value& value, std::string& out) {
  const auto* text = value.asString();
  if (!text) return false;
  out = *text;
  return true;
}

bool QDAssistantReadField(const Value& value, bool& out) {
  const auto flag = value.asBool();
  if (!flag) return false;
  out = *flag;
  return true;
}

bool QDAssistantReadField(const Value& value, int64_t& out) {
  if (value.isBool()) return false;
  const auto number = value.asInt64();
  if (!number) return false;
  out = *number;
  return true;
}

bool QDAssistantReadField(const Value& value, uint64_t& out) {
  if (value.isBool()) return false;
  const auto number = value.asUInt64();
  if (!number) return false;
  out = *number;
  return true;
}

bool QDAssistantReadField(const Value& value, double& out) {
  if (value.isBool()) return false;
  const auto number = value.asDouble();
  if (!number) return false;
  out = *number;
  return true;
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
  const auto* list = value.asArray();
  if (!list) return false;
  std::vector<std::string> read;
  for (const auto& element : *list) {
    if (!QDAssistantReadField(element, read.emplace_back())) return false;
  }
  out = std::move(read);
  return true;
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
  const auto* list = value.asArray();
  if (!list) return false;
  std::vector<platform::assistanthost::HostObject> read;
  for (const auto& element : *list) {
    platform::assistanthost::HostObject object("", "");
    if (!QDAssistantReadField(element, object)) return false;
    read.push_back(std::move(object));
  }
  out = std::move(read);
  return true;
}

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
  if (!url) return false;
  out = std::move(url);
  return true;
}
