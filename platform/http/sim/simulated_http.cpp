/*
 * Plays the HTTP service from a script, with no network. An upload is noted as attempted, then on
 * the delegate queue the delegate is challenged if the script says so, and its disposition decides
 * between delivery and a cancelled error. The server object, its sessions and their trusts share
 * one State under one mutex, which is released before a delegate or completion is called. The test
 * writes the script and reads the records through the same State.
 */
#include "platform/http/sim/simulated_http.h"

namespace platform::http::sim {
namespace {

std::string hostOf(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of(":/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Holds the State by shared pointer and gives it to each session, so sessions and queued blocks
// can outlive the server object.
class SimulatedHTTPServer::Backend : public HTTPService {
 public:
  struct State {
    mutable std::mutex mutex;
    // By default uploads are challenged with a default Challenge; an empty optional means no
    // challenge at all.
    std::optional<Challenge> challenge = Challenge{};
    long status = 200;
    bool nonHTTP = false;
    ErrorRef error;
    std::vector<Delivered> delivered;
    std::vector<Request> attempted;
    // Only ever appended to, so the index a trust or a completion remembers keeps pointing at its
    // own entry.
    std::vector<Answer> answers;
    size_t sessions = 0;
    size_t invalidated = 0;
  };

  // Records what the delegate does with the trust in the challenge's entry of answers, and reports
  // the scripted result. That result does not decide the upload; only the delegate's disposition
  // does.
  class Trust : public ServerTrust {
   public:
    Trust(std::shared_ptr<State> state, Challenge script, size_t answerIndex)
        : state_(std::move(state)), script_(std::move(script)), index_(answerIndex) {}
    std::vector<Data> certificateChain() const override { return {Data{0x30, 0x00}}; }
    void setSSLServerPolicyHostname(const std::string& hostname) override {
      std::lock_guard lock(state_->mutex);
      state_->answers[index_].policyHostname = hostname;
    }
    void setNetworkFetchAllowed(bool allowed) override {
      std::lock_guard lock(state_->mutex);
      state_->answers[index_].networkFetchAllowed = allowed;
    }
    void evaluateAsync(DispatchQueueRef queue, std::function<void(TrustResult)> done) override {
      {
        std::lock_guard lock(state_->mutex);
        state_->answers[index_].evaluated = true;
      }
      auto result = script_.trustResult;
      // Set before the callback is queued, so the callback can already call copyResult.
      evaluated_ = true;
      queue->async([done, result] { done(result); });
    }
    std::optional<Value::Dictionary> copyResult() const override {
      // Gives nothing before an evaluation, and nothing afterwards either if the script leaves
      // extended validation unset.
      if (!evaluated_ || !script_.extendedValidation) return std::nullopt;
      return Value::Dictionary{{Value(kTrustExtendedValidationKey), Value(*script_.extendedValidation)},
                               {Value(kTrustResultValueKey), Value(static_cast<int32_t>(script_.trustResult))}};
    }

   private:
    std::shared_ptr<State> state_;
    Challenge script_;
    size_t index_;
    bool evaluated_ = false;
  };

  class SimSession : public Session {
   public:
    SimSession(std::shared_ptr<State> state, SessionConfiguration configuration,
               std::shared_ptr<SessionDelegate> delegate, DispatchQueueRef queue)
        : state_(std::move(state)), configuration_(configuration), delegate_(std::move(delegate)),
          queue_(std::move(queue)) {}

    void uploadTask(const Request& request, const Data& body, UploadCompletion completion) override {
      std::optional<Challenge> challenge;
      {
        std::lock_guard lock(state_->mutex);
        state_->attempted.push_back(request);
        // The script is copied when the upload starts, so a later setChallenge does not change an
        // upload already queued.
        challenge = state_->challenge;
      }
      auto self = std::static_pointer_cast<SimSession>(shared_from_this());
      if (!challenge) {
        // Even without a challenge the delivery is queued, so the completion never runs inside
        // uploadTask.
        queue_->async([self, request, body, completion] { self->deliver(request, body, completion); });
        return;
      }
      queue_->async([self, request, body, completion, script = *challenge] {
        // Looked up when the block runs, not when the upload was made: a session invalidated in
        // between ends here as cancelled, and no answer is recorded.
        auto delegate = self->delegate();
        if (!delegate) {
          completion(std::nullopt, std::nullopt, makeError(kErrorCancelled, "cancelled"));
          return;
        }
        AuthenticationChallenge challenge;
        challenge.protectionSpace.host = script.host.value_or(hostOf(request.url));
        challenge.protectionSpace.authenticationMethod = script.authenticationMethod;
        size_t index;
        {
          std::lock_guard lock(self->state_->mutex);
          index = self->state_->answers.size();
          // The entry is made before the delegate is asked, because the trust writes into it. Its
          // disposition reads PerformDefaultHandling until the delegate answers.
          self->state_->answers.push_back(
              Answer{challenge.protectionSpace.host, ChallengeDisposition::PerformDefaultHandling, std::nullopt, false, false});
        }
        if (script.hasServerTrust) {
          challenge.serverTrust = std::make_shared<Trust>(self->state_, script, index);
        }
        // Shared by all copies of the completion, so only the first answer is recorded and the
        // upload finishes once.
        auto answered = std::make_shared<std::once_flag>();
        delegate->didReceiveChallenge(
            self, challenge, [self, request, body, completion, index, answered](ChallengeDisposition disposition) {
              std::call_once(*answered, [&] {
                {
                  std::lock_guard lock(self->state_->mutex);
                  self->state_->answers[index].disposition = disposition;
                }
                // The delegate may answer from any thread, so the outcome is brought back to the
                // delegate queue.
                self->queue_->async([self, request, body, completion, disposition] {
                  if (disposition == ChallengeDisposition::UseCredential ||
                      disposition == ChallengeDisposition::PerformDefaultHandling) {
                    self->deliver(request, body, completion);
                  } else {
                    completion(std::nullopt, std::nullopt, makeError(kErrorCancelled, "cancelled"));
                  }
                });
              });
            });
      });
    }

    void invalidateAndCancel() override {
      std::lock_guard lock(state_->mutex);
      // Repeated calls on one session are counted once.
      if (!invalidated_) ++state_->invalidated;
      invalidated_ = true;
      delegate_.reset();
    }
    const SessionConfiguration& configuration() const override { return configuration_; }

   private:
    std::shared_ptr<SessionDelegate> delegate() {
      std::lock_guard lock(state_->mutex);
      return delegate_;
    }
    // Reads the scripted error and status at delivery time, so changes made after uploadTask still
    // apply.
    void deliver(const Request& request, const Data& body, const UploadCompletion& completion) {
      ErrorRef error;
      long status;
      bool nonHTTP;
      {
        std::lock_guard lock(state_->mutex);
        // Checked again, since the session may have been invalidated after the delegate accepted.
        if (invalidated_) {
          error = makeError(kErrorCancelled, "cancelled");
        } else {
          error = state_->error;
          // Requests that meet a scripted error or an invalidated session appear in attempted but
          // not here.
          if (!error) state_->delivered.push_back(Delivered{request, body, configuration_});
        }
        status = state_->status;
        nonHTTP = state_->nonHTTP;
      }
      if (error) {
        completion(std::nullopt, std::nullopt, error);
        return;
      }
      // The body is always empty. A non-HTTP response reports status 0, whatever status was set.
      completion(Data(), Response{!nonHTTP, nonHTTP ? 0 : status}, nullptr);
    }

    std::shared_ptr<State> state_;
    SessionConfiguration configuration_;
    std::shared_ptr<SessionDelegate> delegate_;
    DispatchQueueRef queue_;
    // Guarded by the State's mutex, like delegate_.
    bool invalidated_ = false;
  };

  std::shared_ptr<Session> sessionWithConfiguration(const SessionConfiguration& configuration,
                                                    std::shared_ptr<SessionDelegate> delegate,
                                                    DispatchQueueRef delegateQueue) override {
    {
      std::lock_guard lock(state->mutex);
      ++state->sessions;
    }
    return std::make_shared<SimSession>(state, configuration, std::move(delegate), std::move(delegateQueue));
  }

  std::shared_ptr<State> state = std::make_shared<State>();
};

SimulatedHTTPServer::SimulatedHTTPServer() : backend_(std::make_shared<Backend>()) {}
void SimulatedHTTPServer::setChallenge(std::optional<Challenge> challenge) {
  std::lock_guard lock(backend_->state->mutex);
  backend_->state->challenge = std::move(challenge);
}
void SimulatedHTTPServer::setResponseStatus(long status) {
  std::lock_guard lock(backend_->state->mutex);
  backend_->state->status = status;
  // Setting a status also ends an earlier setNonHTTPResponse.
  backend_->state->nonHTTP = false;
}
void SimulatedHTTPServer::setNonHTTPResponse() {
  std::lock_guard lock(backend_->state->mutex);
  backend_->state->nonHTTP = true;
}
void SimulatedHTTPServer::setError(ErrorRef error) {
  std::lock_guard lock(backend_->state->mutex);
  // Stays in force for later deliveries until replaced; a null error restores normal responses.
  backend_->state->error = std::move(error);
}
std::vector<SimulatedHTTPServer::Delivered> SimulatedHTTPServer::delivered() const {
  // This and the readers below return copies made under the lock, so a test can inspect them while
  // uploads go on.
  std::lock_guard lock(backend_->state->mutex);
  return backend_->state->delivered;
}
std::vector<Request> SimulatedHTTPServer::attempted() const {
  std::lock_guard lock(backend_->state->mutex);
  return backend_->state->attempted;
}
std::vector<SimulatedHTTPServer::Answer> SimulatedHTTPServer::answers() const {
  std::lock_guard lock(backend_->state->mutex);
  return backend_->state->answers;
}
size_t SimulatedHTTPServer::sessionsMade() const {
  std::lock_guard lock(backend_->state->mutex);
  return backend_->state->sessions;
}
size_t SimulatedHTTPServer::sessionsInvalidated() const {
  std::lock_guard lock(backend_->state->mutex);
  return backend_->state->invalidated;
}

}  // namespace platform::http::sim
