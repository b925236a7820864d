/*
 * Drives the shared HTTP service over real loopback sockets to check when an upload fails and with
 * which error. Each test makes a session with a delegate and its own dispatch queue, starts an
 * upload, and waits on a promise that the completion handler fulfils. The peers are a TLS server
 * with its own thread, which counts the application bytes it decrypts, and a listener that never
 * accepts. Because handlers and challenges run on a queue apart from the test thread, the test can
 * block for the outcome without stalling them.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <future>

namespace platform::http {
namespace {

// The libcurl backend speaks HTTPS only: anything else fails before any connection.
TEST(CurlHTTPServiceTest, RefusesURLsThatAreNotHTTPS) {
  auto queue = DispatchQueue::create("test.http.delegate");
  auto session = HTTPService::shared()->sessionWithConfiguration(SessionConfiguration{},
                                                                 std::make_shared<SessionDelegate>(), queue);
  // A wrong scheme, a local file and a string that is no URL must all end in the same error, with
  // no server listening.
  for (const char* url : {"http://127.0.0.1:9/deviceservices", "file:///etc/passwd", "not a url"}) {
    SCOPED_TRACE(url);
    // Each URL gets a fresh promise, since a promise can be fulfilled only once. The handler holds
    // it by reference, which works because the loop body waits for the result before it ends.
    std::promise<std::pair<bool, ErrorRef>> outcome;
    Request request;
    request.url = url;
    request.method = "POST";
    session->uploadTask(request, Data{1, 2, 3},
                        [&outcome, queue](const std::optional<Data>&, const std::optional<Response>& response,
                                          const ErrorRef& error) {
                          EXPECT_TRUE(queue->isCurrent());
                          outcome.set_value({response.has_value(), error});
                        });
    auto [hasResponse, error] = outcome.get_future().get();
    EXPECT_FALSE(hasResponse);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kErrorDomain);
    EXPECT_EQ(error->code(), kErrorBadURL);
  }
  session->invalidateAndCancel();
}

}  // namespace
}  // namespace platform::http

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/deviceidentity/tests/test_identity.h"

namespace platform::http {
namespace {

// A TLS server on the loopback interface with a self-signed certificate: it completes at
// most one handshake per connection and counts the bytes it was sent afterwards.
class LoopbackTLSServer {
 public:
  LoopbackTLSServer() {
    // Both PEM reads below advance through the same BIO, so the private key has to come before the
    // certificate in this data.
    Data pem = deviceidentity::testing::makeIdentityPEM(2048, "127.0.0.1");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, cert);
    SSL_CTX_use_PrivateKey(context_, key);
    // The context took its own references to the certificate and key, so the local ones are
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the kernel pick a free one at bind; getsockname() then
    // reports which, so parallel runs do not collide on a fixed number.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 4);
    // Started last, because serve() uses the context and the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackTLSServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Shutting down the listener makes the blocked accept() fail, which ends serve(). The context
    // is freed only after this join, as the thread may still be using it.
    thread_.join();
    SSL_CTX_free(context_);
  }
  int port() const { return port_; }
  size_t bytesReceivedAfterHandshake() const { return received_; }

 private:
  void serve() {
    for (;;) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, client);
      // A client that abandons the handshake is not an error here: the connection is cleaned up
      // and the loop accepts the next one, so one server can take several uploads in turn.
      if (SSL_accept(ssl) == 1) {
        char buffer[4096];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof(buffer))) > 0) received_ += static_cast<size_t>(n);
      }
      SSL_free(ssl);
      ::close(client);
    }
  }
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the server thread adds to it while the test thread reads it.
  std::atomic<size_t> received_{0};
};

// Records what the challenge said about the server and answers at once with a fixed disposition.
// The fields are written before the completion call, so a test reads them once the upload's
// outcome has arrived.
class AnsweringDelegate : public SessionDelegate {
 public:
  explicit AnsweringDelegate(ChallengeDisposition answer) : answer_(answer) {}
  void didReceiveChallenge(const std::shared_ptr<Session>&, const AuthenticationChallenge& challenge,
                           ChallengeCompletion completion) override {
    host = challenge.protectionSpace.host;
    method = challenge.protectionSpace.authenticationMethod;
    chainLength = challenge.serverTrust ? challenge.serverTrust->certificateChain().size() : 0;
    ++challenges;
    completion(answer_);
  }
  std::atomic<int> challenges{0};
  std::string host, method;
  size_t chainLength = 0;

 private:
  ChallengeDisposition answer_;
};

// Uploads 100 bytes and blocks until the outcome; null means success. The session is invalidated
// only after the error is in hand, so a cancelled result comes from the delegate's answer and not
// from this cleanup.
ErrorRef uploadTo(int port, const std::shared_ptr<SessionDelegate>& delegate) {
  auto queue = DispatchQueue::create("test.http.tls");
  auto session = HTTPService::shared()->sessionWithConfiguration(SessionConfiguration{}, delegate, queue);
  std::promise<ErrorRef> outcome;
  Request request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/deviceservices/activity/pairing";
  request.method = "POST";
  session->uploadTask(request, Data(100, 'x'),
                      [&outcome](const std::optional<Data>&, const std::optional<Response>&, const ErrorRef& error) {
                        outcome.set_value(error);
                      });
  ErrorRef error = outcome.get_future().get();
  session->invalidateAndCancel();
  return error;
}

// The delegate judges the server during the handshake, before anything is sent; and
// its acceptance does not override the system's own verification.
TEST(CurlHTTPServiceTest, TheDelegateJudgesTheServerBeforeTheBodyIsSent) {
  LoopbackTLSServer server;
  auto refusing = std::make_shared<AnsweringDelegate>(ChallengeDisposition::CancelAuthenticationChallenge);
  ErrorRef refused = uploadTo(server.port(), refusing);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), kErrorCancelled);
  EXPECT_EQ(refusing->challenges, 1);
  EXPECT_EQ(refusing->host, "127.0.0.1");
  EXPECT_EQ(refusing->method, kAuthenticationMethodServerTrust);
  // A self-signed certificate is its own issuer, so the chain holds just that one.
  EXPECT_EQ(refusing->chainLength, 1u);

  auto accepting = std::make_shared<AnsweringDelegate>(ChallengeDisposition::UseCredential);
  ErrorRef untrusted = uploadTo(server.port(), accepting);
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(untrusted->code(), kErrorServerCertificateUntrusted);
  EXPECT_EQ(accepting->challenges, 1);
  // The server outlives both uploads, so this zero covers the refused one as well as the untrusted
  // one.
  EXPECT_EQ(server.bytesReceivedAfterHandshake(), 0u);
}

}  // namespace
}  // namespace platform::http

namespace platform::http {
namespace {

// A listener that accepts connections (through the kernel's backlog) and never answers.
class SilentListener {
 public:
  // Connecting succeeds without an accept() call, but the client's TLS greeting gets no reply, so
  // the transfer hangs in the handshake.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 4);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Cancelling a session stops a transfer that waits on a silent server, instead of leaving
// its thread to the connection timeout.
TEST(CurlHTTPServiceTest, CancellingStopsATransferInProgress) {
  SilentListener server;
  auto queue = DispatchQueue::create("test.http.cancel");
  auto session = HTTPService::shared()->sessionWithConfiguration(SessionConfiguration{},
                                                                 std::make_shared<SessionDelegate>(), queue);
  // Shared with the handler, not captured by reference: if the wait below gives up, the test
  // returns while the handler may still run later.
  auto outcome = std::make_shared<std::promise<ErrorRef>>();
  Request request;
  request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  request.method = "POST";
  session->uploadTask(request, Data(10, 'x'),
                      [outcome](const std::optional<Data>&, const std::optional<Response>&, const ErrorRef& error) {
                        outcome->set_value(error);
                      });
  session->invalidateAndCancel();
  auto future = outcome->get_future();
  // Bounded so that a cancellation that never takes effect fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ErrorRef error = future.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kErrorCancelled);
}

}  // namespace
}  // namespace platform::http
