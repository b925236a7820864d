// vesk-client: talks to veskregistryd's pairing, registry and terms services.

#include <cstdio>

#include "platform/files/paths.h"
#include "platform/log/log.h"
#include "tools/vesk-client/client_tool.h"

int main(int argc, char** argv) {
  // The tool says what happened itself; the libraries' log lines are the daemon's business.
  platform::setStandardErrorLogging(false);
  platform::ErrorRef error;
  const auto rest = platform::paths::applyCommandLineOptions(argc, argv, &error);
  if (!rest) {
    std::fprintf(stderr, "vesk-client: %s\n%s", error ? error->localizedDescription().c_str() : "bad options",
                 vesk_client::usageText());
    return vesk_client::kExitUsage;
  }
  std::string problem;
  const auto invocation = vesk_client::parseInvocation(*rest, &problem);
  if (!invocation) {
    std::fprintf(stderr, "vesk-client: %s\n%s", problem.c_str(), vesk_client::usageText());
    return vesk_client::kExitUsage;
  }
  vesk_client::Output output;
  output.json = invocation->json;
  return vesk_client::run(*invocation, output);
}
