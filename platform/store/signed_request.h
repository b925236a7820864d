#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/runtime/data.h"
#include "platform/runtime/error.h"
#include "platform/store/bag.h"

namespace platform::store {

// A signed store request for one URL, configured from the URL bag.
struct SignedRequest {
  std::string url;
  int32_t cachePolicy = 0;  // 0 the protocol's default
  double timeoutInterval = 60;
  URLBagRef bag;  // the bag the request is configured from, if any
  bool isStoreRequest = false;
  int64_t machineDataStyle = 0;
  bool usesDefaultSigningSession = false;
  int64_t signingPolicyType = 0;
};

class StoreRequestServices {
 public:
  virtual ~StoreRequestServices() = default;
  // The response body, or an error when the store cannot be reached or refuses.
  using BodyCompletion = std::function<void(std::optional<Data> body, ErrorRef error)>;
  virtual void performSignedRequest(const SignedRequest& request, DispatchQueueRef queue,
                                    BodyCompletion completion) = 0;
  // A signed store request to the URL under the bag key, with these parameters.
  using ErrorCompletion = std::function<void(ErrorRef)>;
  virtual void performStoreRequest(const std::string& bagKey, const std::map<std::string, std::string>& parameters,
                                   uint64_t dsid, DispatchQueueRef queue, ErrorCompletion completion) = 0;
};

}  // namespace platform::store
