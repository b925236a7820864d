/*
 * Checks that VKReleaseStartUpMemory lowers the resident size of read-only mappings, both the
 * program's own and the C library's, without damaging the running process. Sizes are summed from
 * /proc/self/smaps before and after the call, then a virtual call, a global and string code are
 * exercised.
 */
#include "daemon/core/VKStartUpMemory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

std::string programPath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  // readlink adds no terminator, so the length is passed; a failure gives an empty path, which
  // matches no mapping.
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Resident kilobytes of the mappings without write access of the file `matches` accepts.
template <typename Matches>
long residentReadOnlyKB(Matches matches) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool counted = false;
  long total = 0;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, file;
    // Only mapping headers have a dash before their first space; "Rss:   12 kB" has none, so it
    // falls through.
    if (line.find('-') < line.find(' ') && fields >> range >> perms >> offset >> device >> inode) {
      fields >> file;
      // Stays in force for the attribute lines below, until the next header.
      counted = !file.empty() && matches(file) && perms.find('w') == std::string::npos;
      continue;
    }
    if (counted && line.rfind("Rss:", 0) == 0) total += std::stol(line.substr(4));
  }
  return total;
}

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square : Shape {
  int sides() const override { return 4; }
};

// After one run this is 42; if a release restored the initial 41, the next run would get 42, not
// 43.
int counter = 41;

TEST(VKStartUpMemoryTest, ReleasingDropsTheProgramsAndTheLibrariesPagesAndKeepsTheProgramWhole) {
  const std::string self = programPath();
  auto program = [&](const std::string& file) { return file == self; };
  auto cLibrary = [](const std::string& file) { return file.find("/libc.so") != std::string::npos; };
  const long programBefore = residentReadOnlyKB(program);
  const long libraryBefore = residentReadOnlyKB(cLibrary);
  ASSERT_GT(programBefore, 0);
  ASSERT_GT(libraryBefore, 0);
  // Read before the release, so that a second run in one process checks the same.
  const int written = counter;
  std::unique_ptr<Shape> shape = std::make_unique<Square>();
  VKReleaseStartUpMemory();
  // Less, not zero: pages still in use are faulted back in.
  EXPECT_LT(residentReadOnlyKB(program), programBefore);
  EXPECT_LT(residentReadOnlyKB(cLibrary), libraryBefore);
  // Code, constants, relocated tables and written data all work as before.
  EXPECT_EQ(shape->sides(), 4);
  EXPECT_EQ(++counter, written + 1);
  EXPECT_EQ(std::string("still") + " here", "still here");
}

}  // namespace
