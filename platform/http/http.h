#pragma once

// An HTTPS client: sessions that upload a request body and hand back the response, and
// that ask their delegate to judge the server before anything is sent. The default
// backend goes through libcurl; sim/simulated_http.h stands in for the network in tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/runtime/slot.h"
#include "platform/runtime/value.h"

namespace platform::http {

inline constexpr const char* kErrorDomain = "platform.http";
inline constexpr int64_t kErrorCancelled = -999;           // the session or task was cancelled
inline constexpr int64_t kErrorServerCertificateUntrusted = -1202;  // the delegate refused the server
inline constexpr int64_t kErrorCannotConnect = -1004;
inline constexpr int64_t kErrorBadURL = -1000;
inline constexpr int64_t kErrorUnknown = -1;

// Authentication methods of a challenge.
inline constexpr const char* kAuthenticationMethodServerTrust = "ServerTrust";
inline constexpr const char* kAuthenticationMethodClientCertificate = "ClientCertificate";
inline constexpr const char* kAuthenticationMethodHTTPBasic = "HTTPBasic";

// How a delegate answers a challenge.
enum class ChallengeDisposition : int {
  UseCredential = 0,
  PerformDefaultHandling = 1,
  CancelAuthenticationChallenge = 2,
  RejectProtectionSpace = 3,
};

// The outcome of a trust evaluation.
enum class TrustResult : int {
  Invalid = 0,
  Proceed = 1,                 // trusted because a user said so
  Deny = 3,
  Unspecified = 4,             // trusted through the system's trust settings, no user override
  RecoverableTrustFailure = 5,
  FatalTrustFailure = 6,
  OtherError = 7,
};

// Keys of a trust's result information.
inline constexpr const char* kTrustExtendedValidationKey = "TrustExtendedValidation";
inline constexpr const char* kTrustResultValueKey = "TrustResultValue";

// The server's certificate chain, evaluated against the system's trust anchors and a
// host-name policy.
class ServerTrust {
 public:
  virtual ~ServerTrust() = default;
  virtual std::vector<Data> certificateChain() const = 0;
  // Only the host name of an SSL server policy is checked; no policy: the connection's host.
  virtual void setSSLServerPolicyHostname(const std::string& hostname) = 0;
  virtual void setNetworkFetchAllowed(bool allowed) = 0;
  // The result, asynchronously on the queue.
  virtual void evaluateAsync(DispatchQueueRef queue, std::function<void(TrustResult)> done) = 0;
  // After an evaluation: kTrustExtendedValidationKey (bool) and kTrustResultValueKey; none before.
  virtual std::optional<Value::Dictionary> copyResult() const = 0;
};

struct ProtectionSpace {
  std::string host;
  int port = 443;
  std::string authenticationMethod = kAuthenticationMethodServerTrust;
};

struct AuthenticationChallenge {
  ProtectionSpace protectionSpace;
  std::shared_ptr<ServerTrust> serverTrust;  // for server-trust challenges
};

struct Request {
  std::string url;
  std::string method = "GET";
  std::map<std::string, std::string> headers;
};

struct Response {
  bool isHTTP = true;
  long statusCode = 0;
};

struct SessionConfiguration {
  bool ephemeral = true;       // nothing kept on disk
  bool acceptCookies = false;  // cookie accept policy "never"
  bool cookieStorage = false;
};

class Session;

class SessionDelegate {
 public:
  using ChallengeCompletion = std::function<void(ChallengeDisposition disposition)>;
  virtual ~SessionDelegate() = default;
  // Called on the delegate queue before the request is sent; nothing is sent until the
  // completion runs (from any queue). Without an override the challenge gets the default
  // handling, the libcurl backend's own verification of the server.
  virtual void didReceiveChallenge(const std::shared_ptr<Session>& session, const AuthenticationChallenge& challenge,
                                   ChallengeCompletion completion) {
    completion(ChallengeDisposition::PerformDefaultHandling);
  }
};

using UploadCompletion =
    std::function<void(const std::optional<Data>& data, const std::optional<Response>& response, const ErrorRef& error)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  // Starts the upload at once; the completion runs once, on the delegate queue.
  virtual void uploadTask(const Request& request, const Data& body, UploadCompletion completion) = 0;
  // Cancels what runs (their completions get kErrorCancelled) and drops the delegate.
  virtual void invalidateAndCancel() = 0;
  virtual const SessionConfiguration& configuration() const = 0;
};

class HTTPService : public SlotAccessors<HTTPService> {
 public:
  virtual ~HTTPService() = default;
  static platform::Slot<HTTPService>& slot();

  // The session holds its delegate until it is invalidated.
  virtual std::shared_ptr<Session> sessionWithConfiguration(const SessionConfiguration& configuration,
                                                            std::shared_ptr<SessionDelegate> delegate,
                                                            DispatchQueueRef delegateQueue) = 0;
};

ErrorRef makeError(int64_t code, const std::string& description);

}  // namespace platform::http
