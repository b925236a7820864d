// A terms client for the process-level tests: sends one add request to the daemon's
// terms service and prints the answer. Whether it is heard is the daemon's decision, from
// the entitlement table of the system root, never from anything this program says.
//
//   vesk_terms_test_client [--run-dir DIR] add [SERIAL]
//
// Prints "reply: ok" or "reply: error <domain> <code>" and exits 0 when the service
// answered; prints "no reply: ..." and exits 1 when it did not (refused, or no answer
// within 10 s); exits 2 on bad usage.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "daemon/core/VKTermsAcknowledgementRegistryProxy.h"
#include "daemon/core/VKTermsAcknowledgementRegistryService.h"
#include "framework/veskregistry/VKTermsEvent.h"
#include "platform/dispatch/semaphore.h"
#include "platform/files/paths.h"
#include "platform/ipc/ipc.h"
#include "platform/runtime/date.h"

int main(int argc, char** argv) {
  platform::ErrorRef error;
  const auto rest = platform::paths::applyCommandLineOptions(argc, argv, &error);
  if (!rest || rest->empty() || rest->front() != "add") {
    std::fprintf(stderr, "usage: vesk_terms_test_client [--run-dir DIR] add [SERIAL]\n");
    return 2;
  }
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  const std::string serial = rest->size() > 1 ? (*rest)[1] : "none";

  VKTermsEvent event;
  event.setTermsText("Terms of service v1");
  event._setEventType(2);
  event.setEventDate(platform::Date::now().timeIntervalSinceReferenceDate());
  event.setAcknowledgedDeviceName(host);
  event.setAcknowledgedDeviceSerialNumber(serial);
  event.setDisplayDeviceName(host);
  event.setDisplayDeviceSerialNumber(serial);

  auto connection = platform::ipc::Connection::create(kVKTermsAcknowledgementRegistryServiceName, {});
  connection->resume();
  auto done = platform::DispatchSemaphore::create();
  std::string outcome;
  bool replied = false;
  connection->sendRequest(
      VKTermsAcknowledgementRegistryWire::kAddOperation,
      VKTermsAcknowledgementRegistryWire::encodeRequest(event, std::nullopt),
      [&](const platform::Value& reply) {
        replied = true;
        platform::ErrorRef replyError;
        if (const auto* body = reply.asDictionary()) {
          auto it = body->find(platform::Value(VKTermsAcknowledgementRegistryWire::kErrorKey));
          if (it != body->end()) replyError = it->second.asError();
        }
        outcome = replyError ? "reply: error " + replyError->domain() + " " + std::to_string(replyError->code())
                             : "reply: ok";
        done->signal();
      },
      [&](const platform::ErrorRef& failure) {
        outcome = "no reply: " + (failure ? failure->description() : std::string("(no error)"));
        done->signal();
      });
  if (!done->wait(10 * 1'000'000'000LL)) outcome = "no reply: timed out";
  connection->invalidate();
  std::printf("%s\n", outcome.c_str());
  return replied ? 0 : 1;
}
