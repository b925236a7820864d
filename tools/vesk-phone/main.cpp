// vesk-phone: plays the phone against a veskregistryd started with --simulated-peer, one
// verb per operation of its control socket. Prints the outcome in words (or, with --json,
// the reply as JSON, one document per line), exits 0 only when the operation succeeded,
// 1 when it failed or got no answer, 2 on bad usage.

#include <cstdio>

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "platform/files/paths.h"
#include "tools/vesk-phone/commands.h"
#include "tools/vesk-phone/output.h"
#include "tools/vesk-phone/session.h"

namespace proto = VKSimulatedPeerProtocol;
using platform::Value;
using namespace vesk_phone;

namespace {

int runOne(const Arguments& args, const Verb& verb, const Value::Dictionary& body, Session& session) {
  const double timeout = body.at(Value(proto::kTimeout)).asDouble().value_or(proto::kDefaultTimeout);
  auto reply = session.call(verb.operation, body, timeout);
  if (!reply) return 1;
  if (session.json()) std::printf("%s\n", toJSON(*reply).dump().c_str());
  if (auto failure = Session::failure(*reply)) {
    std::fprintf(stderr, "vesk-phone: %s: %s\n", args.positional[0].c_str(), failure->c_str());
    return 1;
  }
  if (!session.json()) std::printf("%s\n", verb.words(*reply).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ErrorRef error;
  const auto rest = platform::paths::applyCommandLineOptions(argc, argv, &error);
  if (!rest) {
    std::fprintf(stderr, "vesk-phone: %s\n%s", error ? error->localizedDescription().c_str() : "bad options",
                 usageText().c_str());
    return 2;
  }
  Usage usage;
  const Arguments args = parse(*rest, usage);
  auto command = request(args, usage);
  if (!command) {
    std::fprintf(stderr, "vesk-phone: %s\n%s", usage.problem.c_str(), usageText().c_str());
    return 2;
  }
  Session session(args.has("json"));
  const Verb& verb = *command->first;
  const int status = verb.run ? verb.run(args, command->second, session) : runOne(args, verb, command->second, session);
  std::fflush(stdout);
  return status;
}
