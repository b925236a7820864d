/*
 * Sends HTTPS uploads through libcurl, which is opened at run time, with one thread per upload. A
 * session hands its request to TransferThreads; perform sets up a handle and blocks in libcurl,
 * whose callbacks collect the body, poll for cancellation and, during the handshake, run OpenSSL's
 * check and then ask the delegate on its queue. The transfer thread waits for that answer, so the
 * delegate queue must keep running meanwhile. Results return through the same queue. The cancelled
 * flag and the delegate are shared between threads under the session's mutex.
 */
#include "platform/http/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace platform::http {

// The domain is the same for all errors made here, so callers tell them apart by code alone.
ErrorRef makeError(int64_t code, const std::string& description) {
  return Error::withDescription(kErrorDomain, code, description);
}

namespace {

// The CA/Browser Forum's policy identifier for Extended Validation certificates.
constexpr const char* kExtendedValidationPolicy = "2.23.140.1.1";
// How long a handshake waits for the delegate's judgement of the server.
constexpr auto kChallengeTimeout = std::chrono::seconds(60);
// How often a waiting transfer looks whether it was cancelled.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(50);

// The HTTP library and the dozens of libraries it brings are loaded when the first transfer
// is made, not when the process starts: most runs never send a request.
struct CurlLibrary {
  // Must be checked before any of the pointers below is called; while it is false they may be
  // null, and problem holds the reason.
  bool loaded = false;
  std::string problem;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
};

// The static is initialised once even if several transfer threads arrive together; the others
// block until the lambda returns. A failed load is kept as well, so later transfers report the
// same problem without a new attempt.
const CurlLibrary& curl() {
  static const CurlLibrary library = [] {
    CurlLibrary l{};
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a transfer, and
    // RTLD_LOCAL keeps libcurl's symbols out of the lookup of other libraries. The handle is never
    // closed, as the pointers stay in use until the process ends.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      l.problem = std::string("the HTTP library cannot be loaded: ") + (why ? why : "unknown");
      return l;
    }
    bool complete = true;
    // Casts each symbol to the type of the field it fills, so a field's declared signature must
    // match libcurl's. One missing symbol clears complete for good, and the whole library then
    // counts as unusable.
    auto bind = [&](auto& slot, const char* name) {
      void* symbol = ::dlsym(handle, name);
      complete = complete && symbol;
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    };
    bind(l.global_init, "curl_global_init");
    bind(l.easy_init, "curl_easy_init");
    bind(l.easy_setopt, "curl_easy_setopt");
    bind(l.easy_perform, "curl_easy_perform");
    bind(l.easy_getinfo, "curl_easy_getinfo");
    bind(l.easy_cleanup, "curl_easy_cleanup");
    bind(l.easy_strerror, "curl_easy_strerror");
    bind(l.free, "curl_free");
    bind(l.slist_append, "curl_slist_append");
    bind(l.slist_free_all, "curl_slist_free_all");
    bind(l.url, "curl_url");
    bind(l.url_cleanup, "curl_url_cleanup");
    bind(l.url_get, "curl_url_get");
    bind(l.url_set, "curl_url_set");
    if (!complete) {
      l.problem = "the HTTP library lacks a function this service calls";
      return l;
    }
    // Runs before loaded is set and inside the static's initialisation, so no transfer can create
    // a handle before the global setup has finished.
    l.global_init(CURL_GLOBAL_DEFAULT);
    l.loaded = true;
    return l;
  }();
  return library;
}

// Transfer threads are joined, never detached: one still ending when the process exits
// leaves the TLS library's per-thread state behind, and a leak checker reports it.
class TransferThreads {
 public:
  static TransferThreads& shared() {
    static TransferThreads threads;
    return threads;
  }

  void start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // Finished threads are collected only here and in the destructor, so the last ones to finish
    // stay in the list until another upload starts.
    reapFinishedLocked();
    auto& entry = entries_.emplace_back();
    // The thread keeps a pointer to its entry's flag. A list never moves its elements, so the
    // pointer holds while other entries come and go. The mutex, still held here, keeps a very
    // quick thread from being reaped before its handle is stored.
    entry.thread = std::thread([work = std::move(work), done = &entry.done] {
      work();
      OPENSSL_thread_stop();
      // Set last, after the TLS cleanup, so that a join made on seeing it has almost nothing left
      // to wait for.
      done->store(true);
    });
  }

  // Set while the process ends: running transfers stop at their next progress call.
  bool stopping() const { return stopping_.load(); }

  ~TransferThreads() {
    // Raised before joining, or the joins could wait for whole transfers. Transfers read it as an
    // atomic without the mutex, so they still see it while this destructor holds the lock.
    stopping_.store(true);
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) entry.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void reapFinishedLocked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!it->done.load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = entries_.erase(it);
    }
  }

  std::mutex mutex_;
  std::list<Entry> entries_;
  std::atomic<bool> stopping_{false};
};

// Looks for the one policy identifier above in the certificate's policies extension. The match is
// on the whole text, so a longer identifier that merely starts with 2.23.140.1.1 does not count.
// An absent or unreadable extension gives false.
bool hasExtendedValidationPolicy(X509* certificate) {
  auto* policies = static_cast<CERTIFICATEPOLICIES*>(
      X509_get_ext_d2i(certificate, NID_certificate_policies, nullptr, nullptr));
  if (!policies) return false;
  bool found = false;
  for (int i = 0; i < sk_POLICYINFO_num(policies) && !found; ++i) {
    char text[80];
    POLICYINFO* info = sk_POLICYINFO_value(policies, i);
    // The last argument asks for the dotted number instead of a registered name, which the
    // comparison with the constant needs.
    if (OBJ_obj2txt(text, sizeof(text), info->policyid, 1) > 0) found = std::string(text) == kExtendedValidationPolicy;
  }
  CERTIFICATEPOLICIES_free(policies);
  return found;
}

// Evaluates a fixed chain with OpenSSL, apart from the check made in the handshake. The chain
// never changes after construction and is read without a lock; the host name and the result may be
// touched from several threads and are guarded by the mutex.
class X509Trust : public ServerTrust {
 public:
  X509Trust(std::vector<Data> chain, std::string host) : chain_(std::move(chain)), hostname_(std::move(host)) {}
  std::vector<Data> certificateChain() const override { return chain_; }
  void setSSLServerPolicyHostname(const std::string& hostname) override {
    std::lock_guard lock(mutex_);
    hostname_ = hostname;
  }
  // Nothing is fetched over the network by this evaluator either way.
  void setNetworkFetchAllowed(bool) override {}
  void evaluateAsync(DispatchQueueRef queue, std::function<void(TrustResult)> done) override {
    // Holding itself in the queued block keeps the trust alive until the evaluation is over, even
    // if the delegate has dropped it. This needs self_ to have been set by whoever made the
    // object.
    auto self = std::static_pointer_cast<X509Trust>(shared_from_this());
    queue->async([self, done] { done(self->evaluate()); });
  }
  std::optional<Value::Dictionary> copyResult() const override {
    std::lock_guard lock(mutex_);
    return result_;
  }
  std::shared_ptr<X509Trust> shared_from_this() { return self_.lock(); }
  std::weak_ptr<X509Trust> self_;

 private:
  TrustResult evaluate() {
    std::string hostname;
    {
      std::lock_guard lock(mutex_);
      // Copied so that the slow verification runs without the lock; a host name set after this
      // point affects only a later evaluation.
      hostname = hostname_;
    }
    std::vector<X509*> certificates;
    for (const Data& der : chain_) {
      // d2i_X509 advances the pointer it is given, hence the separate variable. Certificates that
      // do not decode are left out.
      const unsigned char* p = der.data();
      if (X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) certificates.push_back(c);
    }
    // This stands when no certificate decodes or the verification context cannot be set up.
    TrustResult result = TrustResult::FatalTrustFailure;
    bool ev = false;
    if (!certificates.empty()) {
      X509_STORE* store = X509_STORE_new();
      X509_STORE_set_default_paths(store);
      STACK_OF(X509)* untrusted = sk_X509_new_null();
      // Pushing takes no reference: the stack only borrows the certificates. That is why it is
      // freed below without its elements, which the loop at the end frees once each.
      for (size_t i = 1; i < certificates.size(); ++i) sk_X509_push(untrusted, certificates[i]);
      X509_STORE_CTX* context = X509_STORE_CTX_new();
      if (store && untrusted && context && X509_STORE_CTX_init(context, store, certificates[0], untrusted) == 1) {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        // An empty host name turns the name check off; the chain, dates and server purpose are
        // still verified.
        if (!hostname.empty()) X509_VERIFY_PARAM_set1_host(param, hostname.c_str(), hostname.size());
        if (X509_verify_cert(context) == 1) {
          result = TrustResult::Unspecified;
          ev = hasExtendedValidationPolicy(certificates[0]);
        } else {
          int code = X509_STORE_CTX_get_error(context);
          // A wrong name or a date outside the validity period is recoverable, other failures are
          // fatal. An expired certificate thus gives RecoverableTrustFailure (5), an unknown
          // issuer FatalTrustFailure (6).
          result = (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_CERT_HAS_EXPIRED ||
                    code == X509_V_ERR_CERT_NOT_YET_VALID)
                       ? TrustResult::RecoverableTrustFailure
                       : TrustResult::FatalTrustFailure;
        }
      }
      X509_STORE_CTX_free(context);
      sk_X509_free(untrusted);
      X509_STORE_free(store);
    }
    for (X509* c : certificates) X509_free(c);
    std::lock_guard lock(mutex_);
    // Stored before evaluateAsync calls done, so the callback can already read it with copyResult.
    // The extended validation flag can be true only when verification succeeded.
    result_ = Value::Dictionary{{Value(kTrustExtendedValidationKey), Value(ev)},
                                {Value(kTrustResultValueKey), Value(static_cast<int32_t>(result))}};
    return result;
  }

  std::vector<Data> chain_;
  mutable std::mutex mutex_;
  std::string hostname_;
  std::optional<Value::Dictionary> result_;
};

class CurlSession;

// One transfer's state, reached from libcurl's callbacks on the transfer thread.
struct Transfer {
  // Keeps the session alive for as long as libcurl may call back into it.
  std::shared_ptr<CurlSession> session;
  std::string host;
  Data received;
  // Tells a refusal through judgeServer from a failed verification, since both end the handshake
  // in the same way for libcurl.
  bool refused = false;
};

class CurlSession : public Session {
 public:
  CurlSession(SessionConfiguration configuration, std::shared_ptr<SessionDelegate> delegate, DispatchQueueRef queue)
      : configuration_(configuration), delegate_(std::move(delegate)), queue_(std::move(queue)) {}

  // Returns at once. The request, body and completion are copied into the thread's work, and the
  // captured session lives until the transfer ends, even if the caller lets go of it.
  void uploadTask(const Request& request, const Data& body, UploadCompletion completion) override {
    auto self = std::static_pointer_cast<CurlSession>(Session::shared_from_this());
    TransferThreads::shared().start([self, request, body, completion] { self->perform(request, body, completion); });
  }

  // Does not wait for running transfers: they notice the flag at their next progress call or,
  // while waiting for the delegate, within about 50 ms.
  void invalidateAndCancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    delegate_.reset();
  }
  const SessionConfiguration& configuration() const override { return configuration_; }

  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  std::shared_ptr<SessionDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
  }
  const DispatchQueueRef& queue() const { return queue_; }

  // Asks the delegate about the server and waits for the answer; false refuses.
  bool judgeServer(Transfer& transfer, std::vector<Data> chain) {
    // This copy keeps the delegate alive through the challenge even if the session is invalidated
    // and drops its own reference meanwhile.
    auto delegate = this->delegate();
    if (!delegate || cancelled()) return false;
    auto trust = std::make_shared<X509Trust>(std::move(chain), transfer.host);
    // Has to come before the challenge is queued, because evaluateAsync locks this weak pointer to
    // hold on to the trust.
    trust->self_ = trust;
    AuthenticationChallenge challenge{ProtectionSpace{transfer.host, 443, kAuthenticationMethodServerTrust}, trust};
    struct Wait {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<ChallengeDisposition> disposition;
    };
    // Shared, not on the stack: the delegate may answer after this method has given up waiting,
    // and the late answer must still find a live mutex.
    auto wait = std::make_shared<Wait>();
    auto self = std::static_pointer_cast<CurlSession>(Session::shared_from_this());
    queue_->async([self, delegate, challenge, wait] {
      delegate->didReceiveChallenge(self, challenge, [wait](ChallengeDisposition disposition) {
        std::lock_guard lock(wait->mutex);
        // The first answer counts; later ones change nothing.
        if (!wait->disposition) wait->disposition = disposition;
        wait->cv.notify_all();
      });
    });
    std::unique_lock lock(wait->mutex);
    // In slices, so that a process ending does not wait out the whole timeout.
    const auto deadline = std::chrono::steady_clock::now() + kChallengeTimeout;
    while (!wait->disposition && !cancelled() && !TransferThreads::shared().stopping() &&
           std::chrono::steady_clock::now() < deadline) {
      // Neither cancellation nor process end signals this condition variable, so the loop wakes by
      // itself to look at them. The wait releases the lock, which lets the answer in.
      wait->cv.wait_for(lock, kStopCheckInterval);
    }
    // No answer, whether from timeout, cancellation or process end, counts as a refusal. The two
    // accepting dispositions are treated alike.
    return wait->disposition && (*wait->disposition == ChallengeDisposition::UseCredential ||
                                 *wait->disposition == ChallengeDisposition::PerformDefaultHandling);
  }

 private:
  // The body arrives in pieces and is gathered in memory: pieces of 3 and 5 bytes leave 8 in
  // received. Returning anything other than the size offered would make libcurl abort the
  // transfer.
  static size_t onData(char* bytes, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->received.insert(transfer->received.end(), bytes, bytes + size * count);
    return size * count;
  }

  static int onVerify(X509_STORE_CTX* context, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // The system's own verdict first: the delegate can only refuse more, never accept less.
    int verdict = X509_verify_cert(context);
    // The delegate gets the leaf first, then the other certificates the server sent. X509Trust
    // relies on that order, since it verifies element 0 against the rest.
    std::vector<Data> chain;
    STACK_OF(X509)* certificates = X509_STORE_CTX_get0_untrusted(context);
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    auto push = [&chain](X509* c) {
      unsigned char* der = nullptr;
      int length = i2d_X509(c, &der);
      if (length > 0 && der) chain.emplace_back(der, der + length);
      OPENSSL_free(der);
    };
    if (leaf) push(leaf);
    for (int i = 0; certificates && i < sk_X509_num(certificates); ++i) {
      X509* c = sk_X509_value(certificates, i);
      // The list sent by the server can contain the leaf itself, so it is skipped here to avoid a
      // duplicate.
      if (c != leaf) push(c);
    }
    if (!transfer->session->judgeServer(*transfer, std::move(chain))) {
      transfer->refused = true;
      return 0;
    }
    // Both sides must agree. A failed verdict stays failed though the delegate answers
    // UseCredential, and a good one is overridden by a refusal above.
    return verdict;
  }

  // Aborts a transfer of a cancelled session, or one still running while the process ends.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    return transfer->session->cancelled() || TransferThreads::shared().stopping() ? 1 : 0;
  }

  static CURLcode onSSLContext(CURL*, void* sslContext, void* user) {
    // This callback replaces OpenSSL's built-in verification entirely, which is why onVerify has
    // to call X509_verify_cert itself.
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &CurlSession::onVerify, user);
    return CURLE_OK;
  }

  void perform(const Request& request, const Data& body, const UploadCompletion& completion) {
    auto self = std::static_pointer_cast<CurlSession>(Session::shared_from_this());
    // Each path through perform calls this once. The completion is queued, so it runs on the
    // delegate queue and not on the transfer thread.
    auto finish = [self, completion](std::optional<Data> data, std::optional<Response> response, ErrorRef error) {
      self->queue_->async([completion, data, response, error] { completion(data, response, error); });
    };
    if (request.url.rfind("https://", 0) != 0) {
      finish(std::nullopt, std::nullopt, makeError(kErrorBadURL, "only https URLs are allowed"));
      return;
    }
    if (!curl().loaded) {
      finish(std::nullopt, std::nullopt, makeError(kErrorUnknown, curl().problem));
      return;
    }
    CURL* handle = curl().easy_init();
    if (!handle) {
      finish(std::nullopt, std::nullopt, makeError(kErrorUnknown, "no transfer"));
      return;
    }
    // Lives on this stack, which is enough because the callbacks holding its address run only
    // while the handle exists, and the handle is cleaned up below.
    Transfer transfer{self, {}, {}, false};
    CURLU* url = curl().url();
    char* host = nullptr;
    // The host is taken with libcurl's own parser, so the delegate is asked about the name as
    // libcurl reads it, without any port.
    if (curl().url_set(url, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
        curl().url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      transfer.host = host;
    }
    curl().free(host);
    curl().url_cleanup(url);
    curl_slist* headers = nullptr;
    // Appending copies the text, so the temporary string may go. The first call, given null,
    // creates the list.
    for (const auto& [name, value] : request.headers) headers = curl().slist_append(headers, (name + ": " + value).c_str());
    curl().easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl().easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Changes only the method word; the post fields below are what make libcurl send a body.
    curl().easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl does not copy this buffer, so body must outlive the transfer; the thread's work
    // holds it. The explicit size lets a body contain zero bytes.
    curl().easy_setopt(handle, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
    curl().easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (headers) curl().easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlSession::onData);
    curl().easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl().easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &CurlSession::onSSLContext);
    curl().easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &transfer);
    // Without this libcurl would not call the progress function, and cancellation would go
    // unnoticed during a transfer.
    curl().easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &CurlSession::onProgress);
    curl().easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // Peer verification must be on for a zero from onVerify to end the handshake. The host check
    // below is libcurl's own and comes on top of the delegate's judgement.
    curl().easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Ephemeral, cookie-less: the cookie engine is never switched on and nothing is cached.
    curl().easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 60L);
    curl().easy_setopt(handle, CURLOPT_TIMEOUT, 300L);
    CURLcode code = curl().easy_perform(handle);
    long status = 0;
    curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl().slist_free_all(headers);
    curl().easy_cleanup(handle);
    // Tested first, because cancelling also shows up as an aborted transfer or a refused server,
    // which would otherwise get another message or code.
    if (cancelled()) {
      finish(std::nullopt, std::nullopt, makeError(kErrorCancelled, "cancelled"));
    } else if (transfer.refused) {
      finish(std::nullopt, std::nullopt, makeError(kErrorCancelled, "server refused by the session's delegate"));
    } else if (code != CURLE_OK) {
      // Only failures the delegate did not cause arrive here. Timeouts and other codes not listed
      // become kErrorUnknown, with libcurl's text as the description.
      int64_t error = code == CURLE_PEER_FAILED_VERIFICATION ? kErrorServerCertificateUntrusted
                      : code == CURLE_COULDNT_CONNECT       ? kErrorCannotConnect
                      : code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ? kErrorBadURL
                                                                                           : kErrorUnknown;
      finish(std::nullopt, std::nullopt, makeError(error, curl().easy_strerror(code)));
    } else {
      // An HTTP error status is still a success at this level: a 404 arrives as a Response with
      // statusCode 404 and a null error.
      finish(std::move(transfer.received), Response{true, status}, nullptr);
    }
  }

  SessionConfiguration configuration_;
  mutable std::mutex mutex_;
  std::shared_ptr<SessionDelegate> delegate_;
  DispatchQueueRef queue_;
  // Never goes back to false, so an upload started after invalidation also ends with an error.
  bool cancelled_ = false;
};

class CurlHTTPService : public HTTPService {
 public:
  std::shared_ptr<Session> sessionWithConfiguration(const SessionConfiguration& configuration,
                                                    std::shared_ptr<SessionDelegate> delegate,
                                                    DispatchQueueRef delegateQueue) override {
    return std::make_shared<CurlSession>(configuration, std::move(delegate), std::move(delegateQueue));
  }
};

}  // namespace

platform::Slot<HTTPService>& HTTPService::slot() {
  // Making the service does not load libcurl; that waits for the first upload with an https URL.
  static platform::Slot<HTTPService> slot("HTTPService", [] { return std::make_shared<CurlHTTPService>(); });
  return slot;
}

}  // namespace platform::http
