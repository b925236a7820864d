#pragma once

// The messaging operations the verbs share: the phone's messages by kind, and what the
// watch sent, as JSON.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/runtime/value.h"
#include "tools/vesk-phone/messages.h"

namespace vesk_phone {

class Session;

// A message of the watch as the control socket reports it, with its record decoded.
struct WatchMessage {
  uint64_t index = 0;
  std::string service;
  uint16_t type = 0;
  bool isResponse = false;
  std::string identifier;
  std::string answering;  // for a response: the phone message it answers
  nlohmann::json record;  // null when the kind is unknown or the bytes do not parse
  const MessageKind* kind = nullptr;
  std::string words() const;
};

// Sends the phone's request (or response, `answering` a watch message) of a kind; its
// identifier, or nothing (said on standard error).
std::optional<std::string> sendMessage(Session& session, const std::string& verb, const MessageKind& kind,
                                       bool isResponse, const nlohmann::json& body, const std::string& answering,
                                       const platform::Value::Dictionary& common);
// What the watch sent from index `since` on (of the kind, when one is given), waiting up to
// `wait` seconds for a first one; `next` is the index after the last message of any kind.
std::optional<std::vector<WatchMessage>> watchMessages(Session& session, const std::string& verb,
                                                       const MessageKind* kind, uint64_t since, double wait,
                                                       const platform::Value::Dictionary& common,
                                                       uint64_t* next = nullptr);

}  // namespace vesk_phone
