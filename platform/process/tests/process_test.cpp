/*
 * Checks the process table and the signal handles against real processes: the test process itself
 * and children that run a copied sleep program under a made-up name. The handle tests share a
 * fixture that starts one child and reads its entry; they then signal the child or alter the entry
 * so that it looks stale.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>

#include "platform/process/testing/child_process.h"
#include "platform/runtime/uuid.h"
#include "platform/testing/temp_dir.h"

namespace process = platform::process;

namespace {

// Three letters and eight from a random UUID make 11 characters, which fits the 15 bytes the
// kernel keeps.
std::string uniqueName() { return "vkp" + platform::UUID::random().string().substr(0, 8); }

// The result points into the caller's table and is valid only while that table stays unchanged.
const process::ProcessInfo* find(const std::vector<process::ProcessInfo>& table, pid_t pid) {
  auto it = std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.pid == pid; });
  return it == table.end() ? nullptr : &*it;
}

TEST(ProcessTableTest, ListsThisProcessWithItsUserAndCommandName) {
  int error = 0;
  auto table = process::listProcesses(&error);
  ASSERT_TRUE(table) << error;
  EXPECT_TRUE(std::is_sorted(table->begin(), table->end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  const auto* self = find(*table, getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->uid, getuid());
  std::ifstream comm("/proc/self/comm");
  std::string expected;
  std::getline(comm, expected);
  EXPECT_EQ(self->shortName, expected);
  EXPECT_LE(self->shortName.size(), process::kShortNameMaximumLength);
}

TEST(ProcessTableTest, ExecutableNameIsTheFullFileName) {
  platform::testing::TempDir dir;
  const std::string name = uniqueName() + "-with-a-long-name";
  process::testing::ChildProcess child(dir.path(), name);
  ASSERT_TRUE(child.started());
  auto info = process::processInfo(child.pid());
  ASSERT_TRUE(info);
  // The file name has 11 + 17 = 28 characters, so the kernel's name ends after "-wit".
  EXPECT_EQ(info->shortName, name.substr(0, process::kShortNameMaximumLength));
  EXPECT_EQ(process::executableName(child.pid()), name);
}

// A child of this test, running, and its process-table entry.
class ProcessHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(child.started());
    info = process::processInfo(child.pid());
    ASSERT_TRUE(info);
  }

  platform::testing::TempDir dir;
  // Must follow dir, since the constructor copies the program into that directory. Destruction
  // runs in reverse, so the child ends before dir is destroyed.
  process::testing::ChildProcess child{dir.path(), uniqueName()};
  std::optional<process::ProcessInfo> info;
};

TEST_F(ProcessHandleTest, SignalsTheProcessItWasOpenedFor) {
  int error = 0;
  auto handle = process::ProcessHandle::open(*info, &error);
  ASSERT_TRUE(handle) << error;
  EXPECT_EQ(handle->sendSignal(SIGTERM), 0);
  // Reaping has to come before the second signal: until its status is collected, the ended child
  // still exists as a zombie.
  EXPECT_EQ(child.reap(), SIGTERM);
  // The process is gone: the handle still names it, never a newcomer with its pid.
  EXPECT_EQ(handle->sendSignal(SIGTERM), ESRCH);
}

TEST_F(ProcessHandleTest, RefusesAnEntryThatNoLongerMatches) {
  // As if the pid had been handed to another process since the table was read.
  auto stale = *info;
  // One clock tick is enough, because open compares start times for equality.
  stale.startTime += 1;
  int error = 0;
  EXPECT_FALSE(process::ProcessHandle::open(stale, &error));
  EXPECT_EQ(error, ESRCH);
  // A default entry has pid -1, which is refused before a descriptor is opened.
  EXPECT_FALSE(process::ProcessHandle::open(process::ProcessInfo{}, &error));
}

}  // namespace
