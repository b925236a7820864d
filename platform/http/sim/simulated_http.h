#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace platform::http::sim {

// While it lives, HTTPService::shared() is a scripted server: each upload first puts the
// scripted challenge to the session's delegate, and only when the delegate accepts it
// (use credential, or default handling) is the request delivered and answered with the
// scripted response or error. Every callback comes asynchronously on the delegate queue.
class SimulatedHTTPServer {
 public:
  struct Challenge {
    std::string authenticationMethod = kAuthenticationMethodServerTrust;
    std::optional<std::string> host;  // none: the request URL's host
    bool hasServerTrust = true;
    TrustResult trustResult = TrustResult::Unspecified;
    // none: the trust has no result information.
    std::optional<bool> extendedValidation = true;
  };
  struct Delivered {
    Request request;
    Data body;
    SessionConfiguration configuration;
  };
  struct Answer {
    std::string host;
    ChallengeDisposition disposition;
    std::optional<std::string> policyHostname;  // what the delegate evaluated the trust for
    bool networkFetchAllowed = false;
    bool evaluated = false;
  };

  SimulatedHTTPServer();

  // none: no challenge is put to the delegate.
  void setChallenge(std::optional<Challenge> challenge);
  void setResponseStatus(long status);
  void setNonHTTPResponse();
  void setError(ErrorRef error);

  // Requests that reached the server (the challenge accepted).
  std::vector<Delivered> delivered() const;
  // Every request an upload was started for, delivered or not.
  std::vector<Request> attempted() const;
  std::vector<Answer> answers() const;
  size_t sessionsMade() const;
  size_t sessionsInvalidated() const;

  class Backend;

 private:
  platform::InstalledBackend<HTTPService, Backend> backend_;
};

}  // namespace platform::http::sim
