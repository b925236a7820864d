#pragma once

// How a handler takes the fields the host fills by name (Command::setValue_forField): each
// reader converts the host's value into the field's type and writes the field only when
// the value fits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/assistanthost/assistanthost.h"
#include "platform/runtime/value.h"
#include "plugins/assistant-media/QDAssistantURL.h"

bool QDAssistantReadField(const platform::Value& value, std::string& out);
bool QDAssistantReadField(const platform::Value& value, bool& out);  // a bool or a number
bool QDAssistantReadField(const platform::Value& value, int64_t& out);
bool QDAssistantReadField(const platform::Value& value, uint64_t& out);
bool QDAssistantReadField(const platform::Value& value, double& out);
bool QDAssistantReadField(const platform::Value& value, float& out);
bool QDAssistantReadField(const platform::Value& value, platform::Value& out);  // any value, as given
bool QDAssistantReadField(const platform::Value& value, std::vector<std::string>& out);
// A host object in its dictionary form.
bool QDAssistantReadField(const platform::Value& value, platform::assistanthost::HostObject& out);
bool QDAssistantReadField(const platform::Value& value, std::vector<platform::assistanthost::HostObject>& out);
// Optional fields: null clears them. A URL comes as its text.
bool QDAssistantReadField(const platform::Value& value, std::optional<platform::assistanthost::HostObject>& out);
bool QDAssistantReadField(const platform::Value& value, std::optional<QDURL>& out);
template <typename T>
bool QDAssistantReadField(const platform::Value& value, std::optional<T>& out) {
  if (value.isNull()) {
    out.reset();
    return true;
  }
  T read{};
  if (!QDAssistantReadField(value, read)) return false;
  out = std::move(read);
  return true;
}

template <typename T>
struct QDAssistantField {
  const char* name;
  T* target;
};

template <typename T>
QDAssistantField<T> QDAssistantFieldNamed(const char* name, T& target) {
  return {name, &target};
}

// The field of that name among `fields` read from the value: its reader's answer, or
// nullopt when no field has the name (the caller then asks its base class).
template <typename... T>
std::optional<bool> QDAssistantSetField(std::string_view field, const platform::Value& value,
                                        QDAssistantField<T>... fields) {
  std::optional<bool> result;
  const auto attempt = [&](const auto& entry) {
    if (field != entry.name) return false;
    result = QDAssistantReadField(value, *entry.target);
    return true;
  };
  static_cast<void>((attempt(fields) || ...));
  return result;
}

// A command's setter: the field among `fields`, else `Base`'s own setter. `Base` is named
// at each call, never deduced, so that the fallback cannot call the override back.
template <typename Base, typename... T>
bool QDAssistantSetFieldOr(std::type_identity_t<Base>& command, std::string_view field, const platform::Value& value,
                           QDAssistantField<T>... fields) {
  if (auto set = QDAssistantSetField(field, value, fields...)) return *set;
  return command.Base::setValue_forField(field, value);
}
