/*
 * Holds the connection to the simulated peer and makes its asynchronous requests look like plain
 * calls. call sends a request and blocks on a semaphore until a handler has stored a reply or a
 * failure; perform adds the check for an error inside the reply. Notices are printed by the
 * connection's own handler, separately from any request.
 */
#include "tools/vesk-phone/session.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "platform/dispatch/semaphore.h"
#include "platform/time/clock.h"
#include "tools/vesk-phone/output.h"

namespace proto = VKSimulatedPeerProtocol;
using platform::Value;

namespace vesk_phone {

Session::Session(bool json) : json_(json) {
  platform::ipc::Connection::Options options;
  options.requiredPeerUser = ::geteuid();  // the daemon must be our own user's, too
  connection_ = platform::ipc::Connection::create(proto::kServiceName, options);
  // Set before resume, so a notice that comes in at once finds its handler. It captures the flag
  // by value and not the session.
  connection_->setMessageHandler([json](const std::string& notice, const Value& noticeBody) {
    if (json) {
      std::printf("%s\n", nlohmann::json{{"notice", notice}, {"body", toJSON(noticeBody)}}.dump().c_str());
    } else if (notice == proto::kPasskeyNotice) {
      const Value* passkey = noticeBody.get(proto::kPasskey);
      // Padded to six digits, so 1234 shows as 001234; a notice without a passkey shows 000000.
      std::printf("the phone shows passkey %06llu\n",
                  static_cast<unsigned long long>(passkey ? passkey->asUInt64().value_or(0) : 0));
    }
    // Output to a pipe is buffered, and without this a reader would not see the notice while a
    // request is still waiting.
    std::fflush(stdout);
  });
  connection_->resume();
}

Session::~Session() { connection_->invalidate(); }

std::optional<Value> Session::call(const char* operation, const Value::Dictionary& body, double timeout) {
  // The handlers may still run after a wait that gave up, so what they fill is shared.
  struct Answer {
    std::mutex mutex;
    std::optional<Value> reply;
    platform::ErrorRef failure;
  };
  auto answer = std::make_shared<Answer>();
  auto done = platform::DispatchSemaphore::create();
  connection_->sendRequest(
      operation, Value(body),
      [answer, done](const Value& r) {
        {
          std::lock_guard lock(answer->mutex);
          answer->reply = r;
        }
        done->signal();
      },
      [answer, done](const platform::ErrorRef& e) {
        {
          std::lock_guard lock(answer->mutex);
          answer->failure = e;
        }
        done->signal();
      },
      timeout + 2);
  // The limits are staggered: with a timeout of 10 the request may take 12 seconds and this wait
  // 15. The connection can so report its own failure before the wait gives up.
  const bool answered = done->wait(platform::Clock::secondsToNanos(timeout + 5));
  // Needed after a timeout as well, because a late handler may be writing at this moment.
  std::lock_guard lock(answer->mutex);
  if (!answered || !answer->reply) {
    std::fprintf(stderr,
                 "vesk-phone: no answer from the simulated peer at %s (%s); is veskregistryd running with "
                 "--simulated-peer?\n",
                 platform::ipc::socketPathForService(proto::kServiceName).c_str(),
                 answer->failure ? answer->failure->localizedDescription().c_str() : "timed out");
    return std::nullopt;
  }
  return answer->reply;
}

std::optional<Value> Session::perform(const std::string& verb, const char* operation, const Value::Dictionary& body,
                                      double timeout) {
  auto reply = call(operation, body, timeout);
  if (!reply) return std::nullopt;
  if (auto problem = failure(*reply)) {
    std::fprintf(stderr, "vesk-phone: %s: %s\n", verb.c_str(), problem->c_str());
    return std::nullopt;
  }
  return reply;
}

// An error entry that does not hold an error value still counts as a failure, worded "failed".
std::optional<std::string> Session::failure(const Value& reply) {
  const Value* error = reply.get(proto::kErrorKey);
  if (!error) return std::nullopt;
  auto e = error->asError();
  return e ? e->localizedDescription() : std::string("failed");
}

}  // namespace vesk_phone
