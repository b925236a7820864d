/*
 * Runs a model request from start to a single answer. performWithResponseHandler() makes an
 * operation and start() queues it; executeBase() then goes through bag, configuration, signed
 * load, JSON decoding and the subclass's response, each step beginning in the callback of the one
 * before. A failure at any step leaves the chain through finishWithResponse_error(), which lets
 * the first outcome through. The ModelResponse that comes out can later be invalidated, and its
 * handlers tell whoever shows it.
 */
#include "platform/store/model_request.h"

#include <algorithm>
#include <string>

#include "platform/runtime/format.h"
#include "platform/store/json.h"
#include "platform/time/clock.h"

namespace platform::store {

mediaplayer::LazySectionedCollectionRef ModelResponse::results() const {
  std::lock_guard lock(mutex_);
  return results_;
}

void ModelResponse::setResults(mediaplayer::LazySectionedCollectionRef results) {
  std::lock_guard lock(mutex_);
  results_ = std::move(results);
}

void ModelResponse::invalidate() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    // The flag flips under the same lock that addInvalidationHandler() checks it with, so a
    // handler is either in the list before the swap or sees the flag and runs itself; none is lost
    // or run twice.
    if (invalidated_.exchange(true)) return;
    handlers.swap(handlers_);
  }
  // Called with the lock released, so a handler may use results() or add another handler without
  // deadlock.
  for (auto& h : handlers) h();
}

void ModelResponse::addInvalidationHandler(std::function<void()> handler) {
  if (!handler) return;
  {
    std::lock_guard lock(mutex_);
    if (!invalidated_) {
      handlers_.push_back(std::move(handler));
      return;
    }
  }
  handler();
}

std::string ModelRequest::description() const {
  return platform::format("<%s:%p label: %s>", className(), this, label_);
}

void ModelRequest::performWithResponseHandler(ResponseHandler handler) const {
  auto operation = newOperationWithResponseHandler(std::move(handler));
  if (operation) operation->start();
}

ModelRequestOperation::ModelRequestOperation(ModelRequestRef request, ResponseHandler handler)
    : request_(std::move(request)), handler_(std::move(handler)) {}

DispatchQueueRef ModelRequestOperation::operationQueue() {
  static DispatchQueueRef queue = DispatchQueue::create("com.orvix.platform.store.modelrequests");
  return queue;
}

void ModelRequestOperation::start() {
  // Taken before queueing, so time spent waiting in the queue counts against the timeout.
  startTime_ = static_cast<double>(Clock::monotonicNanos()) / Clock::kNanosPerSecond;
  // The block's strong reference keeps the operation alive once performWithResponseHandler() has
  // dropped its own. The operation must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  operationQueue()->async([self] { self->execute(); });
}

double ModelRequestOperation::remainingTimeInterval() const {
  double elapsed = static_cast<double>(Clock::monotonicNanos()) / Clock::kNanosPerSecond - startTime_;
  // Meaningful after start(): 12.5 seconds in, 47.5 remain; at 75 seconds the result is 0, not
  // -15.
  return std::max(0.0, kDefaultTimeout - elapsed);
}

void ModelRequestOperation::executeBase() {
  auto self = shared_from_this();
  auto services = StoreServices::shared();
  services->loadBag(0, operationQueue(), [self, services](URLBagRef bag, ErrorRef bagError) {
    if (bagError || !bag) {
      self->finishWithResponse_error(nullptr, bagError ? bagError : Error::make(kBagErrorDomain, kErrorBagUnavailable));
      return;
    }
    ErrorRef error;
    auto configuration = self->configurationForLoadingModelDataWithStoreBagDictionary_error(*bag, &error);
    // An error wins even when a configuration came back with it; with neither, the no-URL error is
    // reported.
    if (!configuration || error) {
      self->finishWithResponse_error(nullptr, error ? error
                                                  : Error::make(kLoadErrorDomain, kLoadErrorNoURL));
      return;
    }
    if (configuration->request.url.empty()) {
      self->finishWithResponse_error(nullptr, Error::withDescription(kLoadErrorDomain, kLoadErrorNoURL,
                                                                     "The request has no URL."));
      return;
    }
    services->performSignedRequest(
        configuration->request, operationQueue(), [self](std::optional<Data> body, ErrorRef loadError) {
          if (loadError || !body) {
            self->finishWithResponse_error(nullptr, loadError ? loadError
                                                              : Error::make(kLoadErrorDomain, kLoadErrorHTTP));
            return;
          }
          ErrorRef decodeError;
          auto output = decodeJSON(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()),
                                   &decodeError);
          if (!output) {
            self->finishWithResponse_error(nullptr, decodeError);
            return;
          }
          // output is a local of this callback and is passed by reference, so an override that
          // completes later must copy what it needs.
          self->produceResponseWithLoadedOutput_completion(
              *output, [self](ModelResponseRef response, ErrorRef error) {
                self->finishWithResponse_error(std::move(response), std::move(error));
              });
        });
  });
}

void ModelRequestOperation::finishWithResponse_error(ModelResponseRef response, ErrorRef error) {
  // The exchange lets one caller through, so a completion that is called twice reaches the handler
  // once. isFinished() is already true while the handler runs.
  if (finished_.exchange(true)) return;
  auto handler = std::move(handler_);
  // Dropping the stored handler frees what it captured, even if the operation itself lives on.
  handler_ = nullptr;
  if (handler) handler(std::move(response), std::move(error));
}

}  // namespace platform::store
