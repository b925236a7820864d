#pragma once

// One connection to the simulated peer's control socket, used for one or more requests in
// turn. Notices that arrive meanwhile are printed (as words, or as JSON lines).

#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/ipc.h"
#include "platform/runtime/value.h"

namespace vesk_phone {

class Session {
 public:
  explicit Session(bool json);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool json() const { return json_; }

  // Sends one request and waits for its reply, at most `timeout` seconds and a margin.
  // Nothing when no reply came (said on standard error); a reply may hold an error.
  std::optional<platform::Value> call(const char* operation, const platform::Value::Dictionary& body,
                                      double timeout);
  // As call, and the reply only when it is a success; a failure is said on standard
  // error under the verb's name.
  std::optional<platform::Value> perform(const std::string& verb, const char* operation,
                                         const platform::Value::Dictionary& body, double timeout);
  // The reply's error in words, or nothing when the reply is a success.
  static std::optional<std::string> failure(const platform::Value& reply);

 private:
  bool json_;
  std::shared_ptr<platform::ipc::Connection> connection_;
};

}  // namespace vesk_phone
