/*
 * Checks the host's reply dictionaries, its handler table and the simulated security service. The
 * service tests share a pattern: make the task environment, then the service, then a connection,
 * send a request, and run the environment until idle before looking at what the completion stored.
 * Completions write to locals by reference, so the queue has to be drained while those locals are
 * still in scope.
 */
#include <gtest/gtest.h>

#include "platform/assistanthost/assistanthost.h"
#include "platform/assistanthost/sim/simulated_security_service.h"
#include "platform/dispatch/queue.h"
#include "platform/testing/task_environment.h"

namespace platform::assistanthost {
namespace {

TEST(AssistantHostTest, RepliesRoundTripThroughTheirDictionaryForm) {
  auto failed = commandFailed(std::string("Unsupported command"), 1007);
  auto back = HostObject::fromDictionary(failed.dictionary());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->className(), ClassName::kCommandFailed);
  EXPECT_EQ(*back->property(Property::kReason), Value("Unsupported command"));
  EXPECT_EQ(back->property(Property::kErrorCode)->asInt64(), 1007);
  // Without arguments neither the reason nor the error code is stored, not even as an empty value.
  EXPECT_EQ(commandFailed().properties().size(), 0u);
  // A class entry that is not a string is refused, and so is a dictionary with no class at all.
  EXPECT_FALSE(HostObject::fromDictionary({{Value("class"), Value(1)}}));
  EXPECT_FALSE(HostObject::fromDictionary({}));
}

// The smallest command that can be registered; it completes inside the call.
class Probe final : public Command {
 public:
  std::string className() const override { return "Probe"; }
  void performWithCompletion(ReplyCompletion completion) override {
    completion(Value(commandSucceeded().dictionary()));
  }
};

TEST(AssistantHostTest, TableMakesOnlyRegisteredClasses) {
  HandlerTable table;
  table.registerCommand("Probe", [] { return std::make_shared<Probe>(); });
  EXPECT_NE(table.makeCommand("Probe"), nullptr);
  EXPECT_EQ(table.makeCommand("Other"), nullptr);
  // A name registered as a command is not found as a sync handler.
  EXPECT_EQ(table.makeSyncHandler("Probe"), nullptr);
  EXPECT_EQ(table.commandClassNames(), std::vector<std::string>{"Probe"});
}

TEST(AssistantHostTest, SecurityConnectionOnlyByItsClassNameAndAnswersLater) {
  testing::TaskEnvironment env;
  // No service exists yet, so even the right class name gives null.
  EXPECT_EQ(createSecurityConnection(kSecurityConnectionClassName), nullptr);
  sim::SimulatedSecurityService service;
  EXPECT_EQ(createSecurityConnection("Other"), nullptr);
  auto connection = createSecurityConnection(kSecurityConnectionClassName);
  ASSERT_NE(connection, nullptr);
  std::optional<Data> hashedBytes;
  connection->performProcedure(dataFromString("A"), Procedure::kHashRouteIdentifier,
                               [&](const std::optional<Data>& r, const ErrorRef&) { hashedBytes = r; });
  // The answer is only queued at this point; runUntilIdle delivers it.
  EXPECT_FALSE(hashedBytes);
  env.runUntilIdle();
  ASSERT_TRUE(hashedBytes);
  ErrorRef recoveredError, plainError;
  std::optional<Data> recovered;
  // hashedBytes holds "#A" here, so recovery should give back "A". The next request lacks the mark
  // and should bring an error.
  connection->performProcedure(*hashedBytes, Procedure::kRecoverRouteIdentifier,
                               [&](const std::optional<Data>& r, const ErrorRef& e) { recovered = r; recoveredError = e; });
  connection->performProcedure(dataFromString("plain"), Procedure::kRecoverRouteIdentifier,
                               [&](const std::optional<Data>&, const ErrorRef& e) { plainError = e; });
  env.runUntilIdle();
  EXPECT_EQ(recovered, dataFromString("A"));
  EXPECT_EQ(recoveredError, nullptr);
  EXPECT_NE(plainError, nullptr);
  // One hash and two recoveries; the failed recovery counts as well.
  EXPECT_EQ(service.calls().size(), 3u);
}

TEST(AssistantHostTest, SimulatedServiceAnswersEachProcedureAndRefusesOthers) {
  testing::TaskEnvironment env;
  sim::SimulatedSecurityService service;
  service.failInput("broken");
  // The script is keyed by the hashed text, mark included. Without it this input would give
  // "scripted".
  service.setRecoveredBytes("#scripted", dataFromString("other"));
  struct Case {
    const char* input;
    int32_t procedure;
    std::optional<std::string> result;  // nullopt: an error
  };
  // Covers both procedures, the scripted answer, the missing mark, the forced failure, and unknown
  // procedure numbers on either side of the known ones.
  const Case cases[] = {
      {"A", Procedure::kHashRouteIdentifier, "#A"},
      {"#A", Procedure::kRecoverRouteIdentifier, "A"},
      {"#scripted", Procedure::kRecoverRouteIdentifier, "other"},
      {"plain", Procedure::kRecoverRouteIdentifier, std::nullopt},
      {"broken", Procedure::kHashRouteIdentifier, std::nullopt},
      {"A", 3, std::nullopt},
      {"A", 0, std::nullopt},
  };
  auto connection = createSecurityConnection(kSecurityConnectionClassName);
  ASSERT_NE(connection, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " procedure " + std::to_string(c.procedure));
    // Tells a completion that ran with no result from one that never ran.
    bool answered = false;
    std::optional<Data> result;
    ErrorRef error;
    connection->performProcedure(dataFromString(c.input), c.procedure,
                                 [&](const std::optional<Data>& r, const ErrorRef& e) {
                                   answered = true;
                                   result = r;
                                   error = e;
                                 });
    env.runUntilIdle();
    ASSERT_TRUE(answered);
    if (c.result) {
      EXPECT_EQ(result, dataFromString(*c.result));
      EXPECT_EQ(error, nullptr);
    } else {
      // An error comes without a result, and in the branch above a result comes without an error.
      EXPECT_FALSE(result);
      EXPECT_NE(error, nullptr);
    }
  }
  // Refused requests are recorded too, so the count equals the number of cases.
  EXPECT_EQ(service.calls().size(), std::size(cases));
}

}  // namespace
}  // namespace platform::assistanthost
