#pragma once

// Runs the bridge's operations as a client of its socket would, on virtual time.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/simulatedpeer/VKSimulatedPeerBridge.h"
#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "platform/testing/task_environment.h"

// The bridge's tests live in this namespace: its helpers and the protocol's names are theirs.
namespace bridgetest {

namespace proto = VKSimulatedPeerProtocol;
namespace bt = platform::bluetooth;
using platform::Data;
using platform::UUID;
using platform::Value;

inline platform::Value::Dictionary dict(std::initializer_list<std::pair<const char*, platform::Value>> entries) {
  platform::Value::Dictionary out;
  for (const auto& [k, v] : entries) out[platform::Value(k)] = v;
  return out;
}

struct Outcome {
  std::vector<platform::Value> replies;
  std::vector<std::pair<std::string, platform::Value>> notices;
  // The one reply's error, or nullptr.
  platform::ErrorRef error() const {
    const platform::Value* e = get(VKSimulatedPeerProtocol::kErrorKey);
    return e ? e->asError() : nullptr;
  }
  const platform::Value* get(const char* key) const { return replies.size() == 1 ? replies[0].get(key) : nullptr; }
};

// Starts an operation; its outcome fills in as the test runs the environment.
inline std::shared_ptr<Outcome> start(const std::shared_ptr<VKSimulatedPeerBridge>& bridge,
                                      const std::string& operation, platform::Value::Dictionary body = {}) {
  auto outcome = std::make_shared<Outcome>();
  bridge->queue()->async([bridge, operation, body, outcome] {
    bridge->perform(
        operation, platform::Value(body), [outcome](platform::Value reply) { outcome->replies.push_back(std::move(reply)); },
        [outcome](const std::string& name, platform::Value notice) { outcome->notices.emplace_back(name, std::move(notice)); });
  });
  return outcome;
}

// An operation that ends without time passing.
inline Outcome call(platform::testing::TaskEnvironment& env, const std::shared_ptr<VKSimulatedPeerBridge>& bridge,
                    const std::string& operation, platform::Value::Dictionary body = {}) {
  auto outcome = start(bridge, operation, std::move(body));
  env.runUntilIdle();
  EXPECT_EQ(outcome->replies.size(), 1u) << operation;
  return *outcome;
}

inline void expectError(const Outcome& outcome, int64_t code, const std::string& words = {}) {
  ASSERT_EQ(outcome.replies.size(), 1u);
  auto error = outcome.error();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->is(VKSimulatedPeerProtocol::kErrorDomain, code)) << error->description();
  if (!words.empty()) {
    EXPECT_NE(error->localizedDescription().find(words), std::string::npos) << error->localizedDescription();
  }
}

inline void expectSuccess(const Outcome& outcome) {
  ASSERT_EQ(outcome.replies.size(), 1u);
  auto error = outcome.error();
  EXPECT_EQ(error, nullptr) << error->localizedDescription();
}

}  // namespace bridgetest
