/*
 * Checks how named tokens keep a process-wide keep-alive: a marker file, a master transaction and
 * a log line for each change of the token list. The tests take tokens from VKOSTransaction, then
 * read the result through the shared VKOSTransactionLogger, the file system and the captured log.
 * Taking a token shows its effect at once, while dropping one is followed by env_.runUntilIdle()
 * before the result is read. The logger is shared by the tests, so tokens and handlers are given
 * back before a test ends.
 */
#include "daemon/foundation/VKOSTransaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/keep_alive.h"
#include "platform/files/paths.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/task_environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::testing::LogCapture;
using platform::testing::TaskEnvironment;

class VKOSTransactionTest : public ::testing::Test {
 protected:
  bool markerExists() const {
    return platform::files::fileExists(VKOSTransactionLogger::keepAliveFilePath());
  }
  std::vector<std::string> transactionLists() const {
    std::vector<std::string> lists;
    for (const auto& line : capture_.lines()) {
      // rfind with position 0 matches just at the start of the line, so a log line that mentions
      // the prefix further in is left out.
      if (line.rfind("VKOSTransaction transactions: ", 0) == 0) lists.push_back(line);
    }
    return lists;
  }

  void SetUp() override { dir_.usePlatformDirectories(); }

  // Members are destroyed in reverse order: the log capture goes first, then the temporary
  // directory, and the task environment last, so it outlives both.
  TaskEnvironment env_;
  platform::testing::TempDir dir_;
  LogCapture capture_;
};

TEST_F(VKOSTransactionTest, NameIsTheGivenNameAndAFourDigitSuffix) {
  auto a = VKOSTransaction::transactionWithName("pairing");
  auto b = VKOSTransaction::transactionWithName("pairing");
  // regex_match has to cover the whole name: pairing.0A3F passes, while pairing.0a3f and
  // pairing.0A3F1 do not.
  const std::regex pattern("pairing\\.[0-9A-F]{4}");
  EXPECT_TRUE(std::regex_match(a->name(), pattern)) << a->name();
  EXPECT_TRUE(std::regex_match(b->name(), pattern)) << b->name();
  EXPECT_EQ(a->description(), "VKOSTransaction: " + a->name());
  EXPECT_EQ(VKOSTransactionLogger::sharedInstance()->outstandingTransactionNames(),
            (std::vector<std::string>{a->name(), b->name()}));
}

TEST_F(VKOSTransactionTest, ListsMarkTheTokenThatCameOrWent) {
  auto a = VKOSTransaction::transactionWithName("A");
  auto b = VKOSTransaction::transactionWithName("B");
  // Copied now, since a is empty after the reset and its name is still needed for the expected
  // lists.
  const std::string nameA = a->name();
  const std::string nameB = b->name();
  a.reset();
  env_.runUntilIdle();

  const std::string prefix = "VKOSTransaction transactions: ";
  EXPECT_EQ(transactionLists(), (std::vector<std::string>{
                                    prefix + "+" + nameA,
                                    prefix + nameA + ", +" + nameB,
                                    prefix + "-" + nameA + ", " + nameB,
                                }));
  EXPECT_TRUE(markerExists());
  EXPECT_TRUE(VKOSTransactionLogger::sharedInstance()->holdsMasterTransaction());
}

TEST_F(VKOSTransactionTest, KeepAliveLastsExactlyWhileATokenLives) {
  auto busy = [] { return !platform::KeepAliveTransaction::holders().empty(); };
  EXPECT_FALSE(markerExists());
  EXPECT_FALSE(busy());

  auto a = VKOSTransaction::transactionWithName("first");
  // Registration is synchronous: no drain needed to see the keep-alive.
  EXPECT_TRUE(markerExists());
  EXPECT_TRUE(busy());

  a.reset();
  env_.runUntilIdle();
  EXPECT_FALSE(markerExists());
  EXPECT_FALSE(busy());
  EXPECT_FALSE(VKOSTransactionLogger::sharedInstance()->holdsMasterTransaction());
  EXPECT_TRUE(capture_.contains("Dropped master transaction"));

  // A second round from idle shows that the drop left the logger able to take the keep-alive
  // again.
  auto again = VKOSTransaction::transactionWithName("second");
  EXPECT_TRUE(markerExists());
  EXPECT_TRUE(busy());
  again.reset();
  env_.runUntilIdle();
  EXPECT_FALSE(markerExists());
}

TEST_F(VKOSTransactionTest, TheDroppedHandlerRunsAtEachDropWithTheMarkerGone) {
  auto logger = VKOSTransactionLogger::sharedInstance();
  std::vector<bool> markerAtDrop;
  // The handler writes to a local vector by reference, so the previous one is put back before the
  // test returns and the vector goes away.
  auto previous = logger->setDroppedHandler([&] { markerAtDrop.push_back(markerExists()); });

  auto a = VKOSTransaction::transactionWithName("a");
  auto b = VKOSTransaction::transactionWithName("b");
  a.reset();
  env_.runUntilIdle();
  EXPECT_TRUE(markerAtDrop.empty());  // a token still lives
  b.reset();
  env_.runUntilIdle();
  EXPECT_EQ(markerAtDrop, std::vector<bool>{false});

  auto again = VKOSTransaction::transactionWithName("again");
  again.reset();
  env_.runUntilIdle();
  EXPECT_EQ(markerAtDrop, (std::vector<bool>{false, false}));
  logger->setDroppedHandler(std::move(previous));
}

TEST_F(VKOSTransactionTest, ALeftoverMarkerIsLeftAloneAndLogsNothing) {
  const auto path = VKOSTransactionLogger::keepAliveFilePath();
  platform::ErrorRef error;
  ASSERT_TRUE(platform::files::createDirectories(platform::paths::stateDirectory(), &error));
  ASSERT_TRUE(platform::files::writeFileAtomically(path, platform::dataFromString("old"), 0644,
                                                   &error));
  auto token = VKOSTransaction::transactionWithName("startup");
  // The old content shows that the token did not write the marker again; existence alone could not
  // tell.
  EXPECT_EQ(platform::files::readFile(path, &error), platform::dataFromString("old"));
  EXPECT_FALSE(capture_.contains("Failed to create KeepAlive file"));
  token.reset();
  env_.runUntilIdle();
}

TEST_F(VKOSTransactionTest, AnUnwritableStateDirectoryIsLoggedAndTheTokenStillCounts) {
  // A file where the directory should be: the marker cannot be made.
  platform::ErrorRef error;
  // A regular file cannot have entries below it, so a state directory under this path cannot be
  // created.
  const std::string blocker = dir_.path() + "/not-a-directory";
  ASSERT_TRUE(platform::files::writeFileAtomically(blocker, {}, 0644, &error));
  platform::paths::setStateDirectory(blocker + "/DeviceRegistry.state");

  auto token = VKOSTransaction::transactionWithName("stubborn");
  EXPECT_TRUE(capture_.contains("Can't create path "));
  EXPECT_TRUE(VKOSTransactionLogger::sharedInstance()->holdsMasterTransaction());
  token.reset();
  env_.runUntilIdle();
  EXPECT_FALSE(VKOSTransactionLogger::sharedInstance()->holdsMasterTransaction());
}

}  // namespace
