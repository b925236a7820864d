/*
 * Checks finding and signalling processes by name against real child processes that the tests
 * start from a temporary directory. Names are random, so a lookup can only meet the child of its
 * own test, and the signal that ended the child is read back by reaping it. The remaining cases
 * fix what must not match: a shared name prefix, an absent name and a process of another user.
 */
#include "daemon/foundation/VKUnixProcessSignaler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process/testing/child_process.h"
#include "platform/runtime/uuid.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::process::testing::ChildProcess;

// Gives 11 characters, 3 fixed and 8 random, which fits in the 15 bytes the kernel keeps of a
// name.
std::string uniqueName() { return "vks" + platform::UUID::random().string().substr(0, 8); }

class VKUnixProcessSignalerTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_;
  platform::testing::LogCapture log_;
};

TEST_F(VKUnixProcessSignalerTest, FindsAndSignalsAChildItStarted) {
  const std::string name = uniqueName();
  ChildProcess child(dir_.path(), name);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(VKUnixProcessSignaler::findProcessNamed(name), child.pid());
  EXPECT_TRUE(log_.contains("VKUnixProcessSignaler: Found process " + name + " PID " +
                            std::to_string(child.pid())));
  EXPECT_TRUE(VKUnixProcessSignaler::signalProcessNamed_withSignal(name, SIGTERM));
  EXPECT_EQ(child.reap(), SIGTERM);
}

TEST_F(VKUnixProcessSignalerTest, KillSendsSignalNine) {
  const std::string name = uniqueName();
  ChildProcess child(dir_.path(), name);
  ASSERT_TRUE(child.started());
  VKUnixProcessSignaler::killProcessNamed(name);
  EXPECT_EQ(child.reap(), SIGKILL);
}

TEST_F(VKUnixProcessSignalerTest, LongNamesMatchTheWholeProgramName) {
  // The kernel keeps 15 bytes of the name; a program that shares them is not the one.
  const std::string name = uniqueName() + "-daemon-long";
  ChildProcess child(dir_.path(), name);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(VKUnixProcessSignaler::_findProcessNamed(name), child.pid());
  EXPECT_EQ(VKUnixProcessSignaler::_findProcessNamed(name + "x"), -1);
  EXPECT_EQ(VKUnixProcessSignaler::_findProcessNamed(name.substr(0, 15)), -1);
}

TEST_F(VKUnixProcessSignalerTest, NameNobodyHasScansFiveTimesThenReportsOnce) {
  const std::string name = uniqueName();
  VKUnixProcessSignaler::killProcessNamed(name);
  // The two messages differ by the word "named" before the name, so the final report is not
  // counted among the five scans.
  EXPECT_EQ(log_.count("VKUnixProcessSignaler: Did not find process " + name), 5u);
  EXPECT_EQ(log_.count("VKUnixProcessSignaler: Did not find process named " + name), 1u);
  EXPECT_FALSE(VKUnixProcessSignaler::signalProcessNamed_withSignal(name, 0));
}

TEST_F(VKUnixProcessSignalerTest, NeverMatchesAProcessOfAnotherUser) {
  const std::string name = uniqueName();
  std::optional<uid_t> otherUser;
  // Root can start the child as another user, who then needs the directory opened to reach the
  // program. Without root, pid 1 serves as the foreign process.
  if (geteuid() == 0) {
    otherUser = 65534;  // nobody
    ::chmod(dir_.path().c_str(), 0755);
  }
  if (!otherUser) {
    // Unprivileged: pid 1 belongs to another user and is not ours to find.
    auto init = platform::process::processInfo(1);
    if (!init || init->uid == geteuid()) GTEST_SKIP() << "no process of another user to test on";
    // Compared with 1 and not with -1, because a process of our own might carry the same name as
    // pid 1.
    EXPECT_NE(VKUnixProcessSignaler::_findProcessNamed(init->shortName), 1);
    return;
  }
  ChildProcess child(dir_.path(), name, otherUser);
  ASSERT_TRUE(child.started());
  ASSERT_EQ(platform::process::processInfo(child.pid())->uid, *otherUser);
  EXPECT_EQ(VKUnixProcessSignaler::findProcessNamed(name), -1);
  EXPECT_FALSE(VKUnixProcessSignaler::signalProcessNamed_withSignal(name, SIGKILL));
}

}  // namespace
