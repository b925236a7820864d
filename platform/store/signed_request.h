#pragma once

#include <cstdint>
#include <string>

#include "platform/runtime/value.h"

namespace platform::store {

// A signed store request for a URL, as a model request makes it.
struct URLRequest {
  std::string url;
  int32_t cachePolicy = 0;  // 0 the protocol's default
  double timeoutInterval = 60;
  std::string description() const { return "<URLRequest " + url + ">"; }
};

// A signed store request for one URL, configured from the URL bag. Its data consumer
// parses the response body as a JSON object.
struct SignedRequest {
  std::string url;
  Value bag;                       // the bag dictionary the request is configured from
  bool isStoreRequest = false;
  int64_t machineDataStyle = 0;
  bool usesDefaultSigningSession = false;
  int64_t signingPolicyType = 0;
};

}  // namespace platform::store
