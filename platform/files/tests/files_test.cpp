/*
 * Runs the file helpers against real files in a temporary directory: atomic writes, clean-up of
 * leftover temporaries, reading and mapping, making, removing and listing directories, and joining
 * paths. The shared fixture owns the directory and offers shortcuts to plant a file and to list
 * what is there, so a test can check both the result of a call and what it left on disk. Failures
 * are told apart by the code in the ErrorRef, in places down to the POSIX error beneath it. Tests
 * that need another process fork one, and the test that changes the umask puts it back before it
 * asserts.
 */
#include "platform/files/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace platform::files {
namespace {

using ::testing::ElementsAre;

// gtest builds a new fixture for each test, so dir_ starts out empty and names such as "a" can be
// used again from test to test.
class FilesTest : public ::testing::Test {
 protected:
  // A failed write is recorded as a test failure but does not end the test, and the path is
  // returned either way. This goes through writeFileAtomically itself, so a break there shows up
  // in tests of other functions too.
  std::string write(const std::string& name, std::string_view text) {
    std::string path = dir_.file(name);
    ErrorRef error;
    EXPECT_TRUE(writeFileAtomically(path, dataFromString(text), 0644, &error))
        << (error ? error->description() : "");
    return path;
  }
  // A listing that fails comes back as an empty vector, so on its own an empty result does not
  // prove that the directory is empty.
  std::vector<std::string> names() { return listDirectory(dir_.path()).value_or(std::vector<std::string>{}); }

  testing::TempDir dir_;
};

// Both writers replace whole or not at all; they differ only in flushing to disk.
struct Writer {
  const char* name;
  // A function pointer carries no default arguments, so calls through it must pass the mode and
  // the error pointer even where a direct call may leave them out.
  bool (*write)(const std::string&, const Data&, mode_t, ErrorRef*);
};
const Writer kWriters[] = {{"flushed", writeFileAtomically}, {"unflushed", writeFileAtomicallyUnflushed}};

TEST_F(FilesTest, AtomicWriteReplacesContentWithExactPermissionsAndLeavesNoTemporaryFile) {
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    // The old file has mode 0644, so the 0600 found below can only come from the second write, not
    // from the file it replaced.
    std::string path = write("a", "old");
    ErrorRef error;
    ASSERT_TRUE(writer.write(path, dataFromString("new content"), 0600, &error));
    EXPECT_EQ(stringFromData(readFile(path).value()), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode holds along with the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The temporary lives in the same directory until it takes the target's name, so a forgotten
    // one would be listed here.
    EXPECT_THAT(names(), ElementsAre("a"));

    // Empty and large contents both round-trip.
    ASSERT_TRUE(writer.write(path, Data{}, 0644, nullptr));
    EXPECT_EQ(readFile(path).value(), Data{});
    // 196,625 bytes: three blocks of 64 KiB and 17 bytes more, so a loop that writes or reads in
    // blocks has to deal with a partial last one. The pattern runs 0, 31, 62 and so on; as 31 is
    // odd, a byte value comes back only after 256 bytes, which exposes blocks shifted by a few
    // bytes.
    Data big(3 * 65536 + 17);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
    ASSERT_TRUE(writer.write(path, big, 0644, nullptr));
    EXPECT_EQ(readFile(path).value(), big);
  }
}

TEST_F(FilesTest, FlushingAfterAnUnflushedWriteKeepsTheContentAndAMissingFileIsAnError) {
  const std::string path = dir_.file("a");
  ASSERT_TRUE(writeFileAtomicallyUnflushed(path, dataFromString("new"), 0600, nullptr));
  ErrorRef error;
  // The file already has its final name here; flushing is a later step that finds it by path.
  EXPECT_TRUE(flushFile(path, &error));
  EXPECT_EQ(stringFromData(readFile(path).value()), "new");

  EXPECT_FALSE(flushFile(dir_.file("missing"), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), GeneralError::kNoSuchFile);
  // Flushing a missing file must not create it on the way to the error.
  EXPECT_THAT(names(), ElementsAre("a"));
}

TEST_F(FilesTest, FailedWriteKeepsWhatWasThereAndCleansUp) {
  // The target is a directory: the rename fails after the data was written.
  std::string blocker = dir_.file("blocker");
  ASSERT_TRUE(createDirectories(blocker));
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    ErrorRef error;
    EXPECT_FALSE(writer.write(blocker, dataFromString("x"), 0644, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), GeneralError::kDomain);
    EXPECT_EQ(error->code(), GeneralError::kWriteFailed);
    EXPECT_TRUE(isDirectory(blocker));
    // By the time the rename is refused a complete temporary exists, so the writer has to delete
    // it on this path as well.
    EXPECT_THAT(names(), ElementsAre("blocker"));

    // No directory to write into.
    error.reset();
    EXPECT_FALSE(writer.write(dir_.file("missing/a"), dataFromString("x"), 0644, &error));
    EXPECT_TRUE(isNoSuchFileError(error));
    // Nothing follows the slash, so there is no file name to write to. That is reported as a bad
    // argument, ahead of the fact that "dir" does not exist either.
    EXPECT_FALSE(writer.write(dir_.file("dir/"), dataFromString("x"), 0644, &error));
    EXPECT_EQ(error->code(), GeneralError::kInvalidArgument);
  }
}

// Runs in a child process, which gives up root first so permissions apply.
void writeIntoReadOnlyDirectory(const std::string& dir, const std::string& path) {
  // The group has to go first: once setuid has given up root, the process may no longer change its
  // group.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(10);
  ErrorRef error;
  // Each check ends the child with its own code, 10 to 15, so the exit status names the step that
  // failed; a gtest failure recorded in the child would not count in the parent. _Exit also skips
  // the exit handlers inherited from the parent.
  if (writeFileAtomically(path, dataFromString("new"), 0644, &error)) std::_Exit(11);
  if (!error || error->code() != GeneralError::kWriteFailed) std::_Exit(12);
  // The general write error must keep the system's reason beneath it, here the refused permission.
  if (!error->underlyingError() || error->underlyingError()->code() != EACCES) std::_Exit(13);
  if (stringFromData(readFile(path).value_or(Data{})) != "old") std::_Exit(14);
  // The one name expected is the old file; a second would be a temporary left behind.
  if (listDirectory(dir).value_or(std::vector<std::string>{}).size() != 1) std::_Exit(15);
  std::_Exit(0);
}

// What a killed writer left is removed; what a running writer (this process) is writing,
// and every other name, stays.
// The process ID of a writer that no longer runs.
std::string deadWriterPid() {
  // The child exits at once and waitpid then reaps it. The wait matters: until it is reaped, a
  // zombie keeps its process ID and still looks alive to a probe with signal 0. A failed fork or
  // wait gives "", which callers must check for before they build names from it.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  int status = 0;
  if (dead < 0 || ::waitpid(dead, &status, 0) != dead) return "";
  return std::to_string(dead);
}

TEST_F(FilesTest, LeftoverTemporariesOfDeadWritersAreRemoved) {
  const std::string deadPid = deadWriterPid(), livePid = std::to_string(::getpid());
  ASSERT_FALSE(deadPid.empty());
  // A temporary's name is a dot, the target's name, ".tmp-", the writer's process ID, a dash and
  // six characters; the older form has just the six characters. The rows that stay each break one
  // condition: the writer is alive, "short" has five characters, the process ID is empty, or the
  // leading dot is absent.
  const struct {
    std::string name;
    // The state expected after both sweeps below, not after the first alone.
    bool removed;
  } cases[] = {
      {".store.json.tmp-" + deadPid + "-a1B2c3", true},
      {".store.json.tmp-Xy12Zq", true},  // written before temporaries named their writer
      {".store.json.tmp-" + livePid + "-a1B2c3", false},
      {".store.json.tmp-" + deadPid + "-short", false},
      {".store.json.tmp--a1B2c3", false},
      {".other.json.tmp-" + deadPid + "-a1B2c3", true},
      {"store.json.tmp-" + deadPid + "-a1B2c3", false},
      {"store.json", false},
  };
  for (const auto& c : cases) write(c.name, "x");
  // This name fits the pattern and its writer is dead, but it belongs to a directory, and the
  // sweeps take files only.
  ASSERT_TRUE(createDirectories(dir_.file(".dir.json.tmp-" + deadPid + "-a1B2c3")));

  // Two rows go here: the one for store.json with the dead process ID and the one in the older
  // form. The leftover of other.json qualifies as well but has another target, so it waits for the
  // sweep of the whole directory, which then finds just that one.
  EXPECT_EQ(removeLeftoverTemporaries(dir_.file("store.json")), 2u);
  EXPECT_TRUE(fileExists(dir_.file(".other.json.tmp-" + deadPid + "-a1B2c3"))) << "another file's temporary";
  EXPECT_EQ(removeLeftoverTemporariesIn(dir_.path()), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileExists(dir_.file(c.name)), !c.removed);
  }
  EXPECT_TRUE(isDirectory(dir_.file(".dir.json.tmp-" + deadPid + "-a1B2c3")));
  // A directory that does not exist counts as nothing to remove.
  EXPECT_EQ(removeLeftoverTemporariesIn(dir_.file("missing")), 0u);
}

TEST_F(FilesTest, OwnLeftoverTemporariesAreSweptOncePerDirectoryWhateverTheirFile) {
  const std::string deadPid = deadWriterPid();
  ASSERT_FALSE(deadPid.empty());
  const std::string sub = dir_.file("sub");
  ASSERT_TRUE(createDirectories(sub));
  // Plants a leftover by writing a file under a temporary's name. The write uses a temporary of
  // its own, but that is renamed away, so just the planted name remains.
  const auto leftover = [&](const std::string& directory, const std::string& file) {
    const std::string path = joinPath(directory, "." + file + ".tmp-" + deadPid + "-a1B2c3");
    EXPECT_TRUE(writeFileAtomically(path, dataFromString("x")));
    return path;
  };
  const std::string a = leftover(dir_.path(), "a.archive"), b = leftover(dir_.path(), "b.archive");
  // The path names a.archive, yet b.archive's leftover goes too: the argument serves to find the
  // directory, and the sweep covers all targets in it.
  EXPECT_EQ(removeOwnLeftoverTemporaries(dir_.file("a.archive")), 2u);
  EXPECT_FALSE(fileExists(a));
  EXPECT_FALSE(fileExists(b));
  // Later opens in that directory do not list it again.
  const std::string again = leftover(dir_.path(), "b.archive");
  // The result is 0 although a removable leftover is there, because the call for a.archive has
  // already used up this directory's one sweep.
  EXPECT_EQ(removeOwnLeftoverTemporaries(dir_.file("b.archive")), 0u);
  EXPECT_TRUE(fileExists(again));
  // Another directory is its own.
  const std::string inSub = leftover(sub, "a.archive");
  // A sweep does not descend: sub is handled when a file in it is first asked about, whatever was
  // done for its parent.
  EXPECT_EQ(removeOwnLeftoverTemporaries(joinPath(sub, "a.archive")), 1u);
  EXPECT_FALSE(fileExists(inSub));
}

TEST_F(FilesTest, WriteIntoReadOnlyDirectoryFailsCleanly) {
  std::string ro = dir_.file("ro");
  ASSERT_TRUE(createDirectories(ro));
  std::string path = joinPath(ro, "f");
  ASSERT_TRUE(writeFileAtomically(path, dataFromString("old"), 0644));
  // The child may run as another user, who needs search permission on the parent directory to
  // reach ro at all.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Replacing a file by rename needs write permission on its directory, not on the file, so taking
  // it from ro is what makes the write fail.
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  EXPECT_EXIT(writeIntoReadOnlyDirectory(ro, path), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(stringFromData(readFile(path).value()), "old");
  ::chmod(ro.c_str(), 0755);
}

// Reading a file and mapping it fail alike.
TEST_F(FilesTest, ReadErrors) {
  // The two functions return different types; the lambdas reduce both to whether there was a
  // result, so one set of checks serves for both.
  const struct {
    const char* reader;
    std::function<bool(const std::string&, ErrorRef*)> read;
  } readers[] = {
      {"read", [](const std::string& path, ErrorRef* error) { return readFile(path, error).has_value(); }},
      {"mapped", [](const std::string& path, ErrorRef* error) { return MappedFile::map(path, error).has_value(); }},
  };
  std::string file = write("file", "x");
  for (const auto& r : readers) {
    SCOPED_TRACE(r.reader);
    ErrorRef error;
    EXPECT_FALSE(r.read(dir_.file("none"), &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(GeneralError::kDomain, GeneralError::kNoSuchFile));
    ASSERT_TRUE(error->underlyingError());
    // The general code is for callers to branch on, while the system's own error stays available
    // beneath it.
    EXPECT_TRUE(error->underlyingError()->is(GeneralError::kPOSIXDomain, ENOENT));
    // A path through a file is missing too.
    EXPECT_FALSE(r.read(joinPath(file, "below"), &error));
    // The system reports ENOTDIR here rather than ENOENT, and both have to count as no such file.
    EXPECT_TRUE(isNoSuchFileError(error));
    // A directory is there but cannot be read as a file.
    EXPECT_FALSE(r.read(dir_.path(), &error));
    // open() accepts a directory for reading, so an open that succeeds does not yet prove that
    // there is a file to read.
    EXPECT_EQ(error->code(), GeneralError::kReadFailed);
  }
}

// A mapping holds the bytes the file had when mapped, whatever replaces the file after.
TEST_F(FilesTest, MappedFileHoldsTheBytesItWasMappedWith) {
  // The length 5 is given because the literal begins with a NUL, at which a plain C string would
  // end. The 70,005 bytes end 373 bytes into the eighteenth 4 KiB page, so the text must be
  // bounded by the file's size and not by whole pages.
  const std::string bytes = std::string(70000, 'a') + std::string("\0tail", 5);
  const std::string path = write("big", bytes);
  auto mapped = MappedFile::map(path);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->text(), bytes);
  // An atomic write gives the path a new file and leaves the old one's bytes alone; the mapping
  // keeps that old file alive although no name leads to it any more.
  ASSERT_TRUE(writeFileAtomically(path, dataFromString("new")));
  EXPECT_EQ(mapped->text(), bytes);
  MappedFile moved = std::move(*mapped);
  EXPECT_EQ(moved.text(), bytes);
  // The moved-from object reports no bytes, so just one of the two owns the mapping.
  EXPECT_EQ(mapped->size(), 0u);
  // mmap refuses a length of zero, so an empty file needs a path of its own to count as success.
  auto empty = MappedFile::map(write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  // A file whose size says nothing is read instead, as readFile reads it.
  auto kernels = MappedFile::map("/proc/self/status");
  ASSERT_TRUE(kernels);
  EXPECT_NE(kernels->text().find("Name:"), std::string_view::npos);
  // Bytes that were read rather than mapped sit in memory the object owns, so a move must leave
  // text() pointing at the new owner's bytes.
  MappedFile movedRead = std::move(*kernels);
  EXPECT_NE(movedRead.text().find("Name:"), std::string_view::npos);
}

TEST_F(FilesTest, CreateDirectories) {
  std::string deep = dir_.file("a/b/c");
  ErrorRef error;
  ASSERT_TRUE(createDirectories(deep, 0700, &error));
  EXPECT_TRUE(isDirectory(deep));
  // The slash at the end must not count as one more, nameless, level to create.
  EXPECT_TRUE(createDirectories(deep + "/", 0700, &error)) << "an existing directory is success";
  std::string file = write("a/b/file", "x");
  // A path that exists is a success only if it is a directory; a file in its place is an error.
  EXPECT_FALSE(createDirectories(file, 0700, &error));
  EXPECT_TRUE(isFileExistsError(error));
  EXPECT_FALSE(createDirectories(joinPath(file, "below"), 0700, &error));
  EXPECT_TRUE(isFileExistsError(error));
  // The error names the file in the way, however deep below it the directory was asked for.
  for (const std::string& below : {joinPath(file, "below"), joinPath(file, "below/deeper")}) {
    SCOPED_TRACE(below);
    error.reset();
    EXPECT_FALSE(createDirectories(below, 0700, &error));
    ASSERT_TRUE(isFileExistsError(error));
    const Value* path = error->userInfoValue(GeneralError::kFilePathKey);
    ASSERT_TRUE(path && path->asString());
    EXPECT_EQ(*path->asString(), file);
  }
  // Missing parents of a relative path are made as well.
  const std::string relative = std::filesystem::relative(dir_.file("r/s/t")).string();
  // The relative path is worked out from the current directory and can begin with ".." parts,
  // which have to be walked through and not created.
  EXPECT_TRUE(createDirectories(relative, 0700, &error));
  EXPECT_TRUE(isDirectory(dir_.file("r/s/t")));
}

// What is there already is taken as it stands: a directory keeps its own mode whatever a
// later call asks for, and a link to a directory is a directory to write into.
TEST_F(FilesTest, CreateDirectoriesLeavesWhatExists) {
  const std::string shared = dir_.file("shared");
  ASSERT_TRUE(createDirectories(shared, 0755));
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(shared.c_str(), link.c_str()), 0);
  // Each row asks for 0700 where 0755 or a link is already in place. The last one makes a new
  // directory through the link, so it ends up inside shared.
  const struct {
    std::string path;
    mode_t mode;
  } cases[] = {{shared, 0700}, {link, 0700}, {joinPath(link, "below"), 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ErrorRef error;
    EXPECT_TRUE(createDirectories(c.path, c.mode, &error));
    EXPECT_TRUE(isDirectory(c.path));
  }
  struct stat st {};
  ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "an existing directory's mode is not touched";
  // lstat looks at the link itself; stat would follow it and report a directory even if the link
  // had been replaced by one.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is not replaced";
}

// The launcher's umask neither opens nor closes what is made: directories get exactly the
// mode asked for (owner-only by default), files too.
TEST_F(FilesTest, ModesDoNotFollowTheUmask) {
  // mkdir and open clear the umask's bits from the mode they are given: under 0777 a request for
  // 0755 would give 0000. A parent made that way could not be entered by an ordinary user, so each
  // level needs its mode set before the next is made.
  const struct {
    mode_t umask;
    const char* name;
  } cases[] = {{0000, "open"}, {0777, "closed"}, {0022, "usual"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The umask belongs to the whole process, so it is put back before the first assertion, which
    // could leave the test early. That is why the results are gathered in one bool.
    const mode_t previous = ::umask(c.umask);
    const std::string deep = dir_.file(std::string(c.name) + "/sub");
    const bool made = createDirectories(deep) && createDirectories(deep + "/shared", 0755) &&
                      writeFileAtomically(deep + "/file", dataFromString("x"));
    ::umask(previous);
    ASSERT_TRUE(made);
    // The first row was never asked for by name: it is the parent made on the way to sub, and it
    // gets the same mode as sub.
    const struct {
      std::string path;
      mode_t mode;
    } expected[] = {{dir_.file(c.name), 0700}, {deep, 0700}, {deep + "/shared", 0755}, {deep + "/file", 0600}};
    for (const auto& e : expected) {
      // The pointer difference is the row's index, which tells the rows apart in a failure
      // message.
      SCOPED_TRACE(::testing::Message() << "row " << (&e - std::data(expected)));
      struct stat st {};
      ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
      EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
  }
}

TEST_F(FilesTest, RemoveFileAndDirectoryTree) {
  std::string file = write("f", "x");
  ASSERT_TRUE(createDirectories(dir_.file("tree/sub")));
  write("tree/sub/g", "y");
  ErrorRef error;
  EXPECT_TRUE(removeFile(file, &error));
  EXPECT_FALSE(fileExists(file));
  // The same call takes a directory together with its contents, here sub and the file g in it.
  EXPECT_TRUE(removeFile(dir_.file("tree"), &error));
  EXPECT_FALSE(fileExists(dir_.file("tree")));
  // Removing what is already gone is an error, so a caller that does not mind has to accept the
  // no-such-file code.
  EXPECT_FALSE(removeFile(file, &error));
  EXPECT_TRUE(isNoSuchFileError(error));
}

TEST_F(FilesTest, ListDirectorySortsNames) {
  // Written in the order b, a, so the sorted result cannot be the order of creation.
  write("b", "");
  write("a", "");
  ASSERT_TRUE(createDirectories(dir_.file("c")));
  EXPECT_THAT(names(), ElementsAre("a", "b", "c"));
  ErrorRef error;
  EXPECT_FALSE(listDirectory(dir_.file("none"), &error));
  EXPECT_TRUE(isNoSuchFileError(error));
}

TEST_F(FilesTest, ReaderThatTreatsFilesAsAbsentSaysWhy) {
  // The capture must exist before the calls below, or their records would be missed.
  testing::LogCapture capture;
  LogRef log = Log::create("com.orvix.test", "files");
  EXPECT_FALSE(readFileOrTreatAsAbsent(dir_.file("none"), log));
  EXPECT_FALSE(readFileOrTreatAsAbsent(dir_.path(), log));
  std::string path = write("ok", "data");
  EXPECT_EQ(readFileOrTreatAsAbsent(path, log), dataFromString("data"));
  logFileTreatedAsAbsent(log, path, "undecodable archive");

  auto records = capture.records();
  // Four calls but three records: the read that succeeds logs nothing.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].text, "File " + dir_.file("none") + " treated as absent: no such file");
  EXPECT_EQ(records[0].level, LogLevel::Debug);
  // The error is written as domain and code, with the underlying error after the arrow.
  EXPECT_EQ(records[1].text, "File " + dir_.path() + " treated as absent: unreadable, " +
                                 GeneralError::kDomain + ":2 <- " + GeneralError::kPOSIXDomain +
                                 ":21");
  // The path appears in the redacted text too, so it is logged as a public value.
  EXPECT_EQ(records[2].redactedText, "File " + path + " treated as absent: undecodable archive");
}

TEST(JoinPathTest, Cases) {
  // One slash ends up between the parts, whether the directory ends with one, the name starts with
  // one, or neither does. A name with a leading slash stays below the directory, unlike with
  // std::filesystem's operator/, where it would replace it. An empty name adds no slash.
  struct Case {
    const char* dir;
    const char* name;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"/a", "b", "/a/b"},
                                         {"/a/", "b", "/a/b"},
                                         {"/a", "/b", "/a/b"},
                                         {"/", "b", "/b"},
                                         {"/a", "", "/a"},
                                         {"a", "b/c", "a/b/c"}}) {
    EXPECT_EQ(joinPath(c.dir, c.name), c.expected) << c.dir << " + " << c.name;
  }
}

TEST(TempDirTest, IsFreshAndRemovedWithEverythingInIt) {
  std::string path;
  {
    // The inner scope ends the directory's life while path outlives it, so the removal can be
    // checked afterwards.
    testing::TempDir dir;
    path = dir.path();
    EXPECT_THAT(listDirectory(path).value(), ElementsAre());
    ASSERT_TRUE(createDirectories(dir.file("x/y")));
    ASSERT_TRUE(writeFileAtomically(dir.file("x/y/z"), dataFromString("1")));
    testing::TempDir other;
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(fileExists(path));
}

}  // namespace
}  // namespace platform::files
