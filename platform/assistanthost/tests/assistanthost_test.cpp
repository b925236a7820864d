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
  EXPECT_EQ(commandFailed().properties().size(), 0u);
  EXPECT_FALSE(HostObject::fromDictionary({{Value("class"), Value(1)}}));
  EXPECT_FALSE(HostObject::fromDictionary({}));
}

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
  EXPECT_EQ(table.makeSyncHandler("Probe"), nullptr);
  EXPECT_EQ(table.commandClassNames(), std::vector<std::string>{"Probe"});
}

TEST(AssistantHostTest, SecurityConnectionOnlyByItsClassNameAndAnswersLater) {
  testing::TaskEnvironment env;
  EXPECT_EQ(createSecurityConnection(kSecurityConnectionClassName), nullptr);
  sim::SimulatedSecurityService service;
  EXPECT_EQ(createSecurityConnection("Other"), nullptr);
  auto connection = createSecurityConnection(kSecurityConnectionClassName);
  ASSERT_NE(connection, nullptr);
  std::optional<Data> hashedBytes;
  connection->performProcedure(dataFromString("A"), Procedure::kHashRouteIdentifier,
                               [&](const std::optional<Data>& r, const ErrorRef&) { hashedBytes = r; });
  EXPECT_FALSE(hashedBytes);
  env.runUntilIdle();
  ASSERT_TRUE(hashedBytes);
  ErrorRef recoveredError, plainError;
  std::optional<Data> recovered;
  connection->performProcedure(*hashedBytes, Procedure::kRecoverRouteIdentifier,
                               [&](const std::optional<Data>& r, const ErrorRef& e) { recovered = r; recoveredError = e; });
  connection->performProcedure(dataFromString("plain"), Procedure::kRecoverRouteIdentifier,
                               [&](const std::optional<Data>&, const ErrorRef& e) { plainError = e; });
  env.runUntilIdle();
  EXPECT_EQ(recovered, dataFromString("A"));
  EXPECT_EQ(recoveredError, nullptr);
  EXPECT_NE(plainError, nullptr);
  EXPECT_EQ(service.calls().size(), 3u);
}

}  // namespace
}  // namespace platform::assistanthost
