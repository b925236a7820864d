#pragma once

// The messages the phone's endpoints exchange with the watch, by name: each kind's service,
// type and records, and the JSON form of those records (field names as the records give
// them, bytes as hex, embedded records as objects, property sets as a name-to-value object).

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/runtime/data.h"

namespace vesk_phone {

// How one record travels: JSON to bytes (nothing, and the problem in words, when the
// JSON does not fit the record), and bytes back to JSON (null when they do not parse).
struct RecordCodec {
  const char* recordName = nullptr;
  std::function<std::optional<platform::Data>(const nlohmann::json&, std::string* problem)> encode = {};
  std::function<nlohmann::json(const platform::Data&)> decode = {};
};

struct MessageKind {
  const char* name;
  const char* service;
  uint16_t type;
  RecordCodec request;
  RecordCodec response;  // no recordName: the kind has no response
};

const MessageKind* messageKind(const std::string& name);
// The kind of a message on a service, or nullptr.
const MessageKind* messageKind(const std::string& service, uint16_t type);
// "name (service type N)" lines, for the usage text.
std::string messageKindsText();

}  // namespace vesk_phone
