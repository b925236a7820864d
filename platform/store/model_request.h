#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/mediaplayer/model.h"
#include "platform/runtime/error.h"
#include "platform/runtime/value.h"
#include "platform/store/store.h"

namespace platform::store {

class ModelRequest;
class ModelRequestOperation;

// What a request delivers: its results, until it is invalidated (then whoever shows it
// should load again).
class ModelResponse {
 public:
  explicit ModelResponse(std::shared_ptr<const ModelRequest> request) : request_(std::move(request)) {}
  const std::shared_ptr<const ModelRequest>& request() const { return request_; }
  mediaplayer::LazySectionedCollectionRef results() const;
  void setResults(mediaplayer::LazySectionedCollectionRef results);

  bool isValid() const { return !invalidated_; }
  void invalidate();
  // Called once, on the thread that invalidates; a handler added after runs at once.
  void addInvalidationHandler(std::function<void()> handler);

 private:
  std::shared_ptr<const ModelRequest> request_;
  mutable std::mutex mutex_;
  mediaplayer::LazySectionedCollectionRef results_;
  std::atomic<bool> invalidated_{false};
  std::vector<std::function<void()>> handlers_;
};
using ModelResponseRef = std::shared_ptr<ModelResponse>;
using ResponseHandler = std::function<void(ModelResponseRef, ErrorRef)>;

struct LoadConfiguration {
  SignedRequest request;
};

class ModelRequest : public std::enable_shared_from_this<ModelRequest> {
 public:
  virtual ~ModelRequest() = default;
  const std::string& label() const { return label_; }
  void setLabel(std::string label) { label_ = std::move(label); }
  virtual std::string className() const { return "ModelRequest"; }
  virtual std::string description() const;

  virtual std::shared_ptr<ModelRequestOperation> newOperationWithResponseHandler(ResponseHandler handler) const = 0;
  // Creates the operation and runs it on the store's operation queue.
  void performWithResponseHandler(ResponseHandler handler) const;

 private:
  std::string label_;
};
using ModelRequestRef = std::shared_ptr<const ModelRequest>;

// Loads the bag, asks for a load configuration, performs the signed request, decodes the
// JSON body and hands it to produceResponseWithLoadedOutput; the handler is called once.
class ModelRequestOperation : public std::enable_shared_from_this<ModelRequestOperation> {
 public:
  static constexpr double kDefaultTimeout = 60;

  ModelRequestOperation(ModelRequestRef request, ResponseHandler handler);
  virtual ~ModelRequestOperation() = default;

  const ModelRequestRef& request() const { return request_; }
  // Runs execute() on the operation queue.
  void start();
  virtual void execute() { executeBase(); }
  double remainingTimeInterval() const;
  bool isFinished() const { return finished_; }

  virtual std::optional<LoadConfiguration> configurationForLoadingModelDataWithStoreBagDictionary_error(
      const URLBag& bag, ErrorRef* error) = 0;
  virtual void produceResponseWithLoadedOutput_completion(const Value& output,
                                                          std::function<void(ModelResponseRef, ErrorRef)> completion) = 0;

  static DispatchQueueRef operationQueue();

 protected:
  // The network load of the base operation.
  void executeBase();
  void finishWithResponse_error(ModelResponseRef response, ErrorRef error);

 private:
  ModelRequestRef request_;
  ResponseHandler handler_;
  double startTime_ = 0;
  std::atomic<bool> finished_{false};
};

}  // namespace platform::store
