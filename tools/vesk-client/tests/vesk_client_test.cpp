/*
 * Checks the command-line client in three groups: parsing, output and the secret file. The parsing
 * tests split a line into words, hand them to parseInvocation and compare either the resulting
 * invocation or the reason for a refusal; the unpair cases go one step further, to the dictionary
 * built from the invocation. The output tests compare JSON and error text with fixed expectations.
 * The secret-file tests work in a temporary directory and count its entries to catch a file left
 * behind.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"
#include "tools/vesk-client/client_tool.h"

namespace {

using platform::Value;
using vesk_client::parseInvocation;

// Splits on runs of white space and knows no quoting, so a case cannot hold a value with a space
// in it; the empty line gives an empty vector.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

TEST(VeskClientCommandLineTest, AcceptsEachCommandInItsShape) {
  struct Case {
    const char* line;
    const char* command;
    const char* subcommand;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases{
      {"--json status", "status", "", {}, {}},
      {"pair --oob --name W --oob-key-file /tmp/k", "pair", "", {{"--oob", ""}, {"--name", "W"}, {"--oob-key-file", "/tmp/k"}}, {}},
      {"pair --name W --passcode", "pair", "", {{"--passcode", ""}, {"--name", "W"}}, {}},
      {"passcode 123456 --device 11111111-0000-0000-0000-000000000000", "passcode", "",
       {{"--device", "11111111-0000-0000-0000-000000000000"}}, {"123456"}},
      // The value of an option may look like the command's argument.
      {"passcode --device 11111111-0000-0000-0000-000000000000 42", "passcode", "",
       {{"--device", "11111111-0000-0000-0000-000000000000"}}, {"42"}},
      {"abort --reason because", "abort", "", {{"--reason", "because"}}, {}},
      {"terms check --serial W0001 --timeout 3", "terms", "check", {{"--serial", "W0001"}}, {}},
      {"recovery-flag clear", "recovery-flag", "clear", {}, {}},
      {"crash-monitoring suspend", "crash-monitoring", "suspend", {}, {}},
      {"unpair --device 11111111-0000-0000-0000-000000000000 --no-obliterate --keep-esim", "unpair", "",
       {{"--device", "11111111-0000-0000-0000-000000000000"}, {"--no-obliterate", ""}, {"--keep-esim", ""}}, {}},
      {"release A-1", "release", "", {}, {"A-1"}},
      {"switch --no-device --assertion", "switch", "", {{"--no-device", ""}, {"--assertion", ""}}, {}},
      {"switch --magic --device 11111111-0000-0000-0000-000000000000", "switch", "",
       {{"--magic", ""}, {"--device", "11111111-0000-0000-0000-000000000000"}}, {}},
      {"watch --interval 0.2", "watch", "", {{"--interval", "0.2"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string problem;
    auto invocation = parseInvocation(words(c.line), &problem);
    // ASSERT leaves the test at once, which matters because the lines below dereference the
    // result.
    ASSERT_TRUE(invocation) << problem;
    EXPECT_EQ(invocation->command, c.command);
    EXPECT_EQ(invocation->subcommand, c.subcommand);
    EXPECT_EQ(invocation->arguments, c.arguments);
    // The loop below looks only at the expected options, so this count is what catches an extra
    // one. For "terms check --serial W0001 --timeout 3" it is 1: the timeout has a field of its
    // own.
    EXPECT_EQ(invocation->options.size(), c.options.size());
    // A flag is expected to read as an empty string, so the fallback has to be something else, or
    // a flag that was lost would look the same as one that was given.
    for (const auto& [name, value] : c.options) EXPECT_EQ(invocation->option(name, "<absent>"), value) << name;
  }
  std::string problem;
  auto timed = parseInvocation(words("--timeout 2.5 --json devices"), &problem);
  ASSERT_TRUE(timed);
  EXPECT_TRUE(timed->json);
  // The timeout is optional; falling back to 0 makes a missing one fail the comparison with 2.5.
  EXPECT_DOUBLE_EQ(timed->timeout.value_or(0), 2.5);
}

TEST(VeskClientCommandLineTest, RefusesWhatItCannotCarryOutWithAReason) {
  const std::vector<std::pair<const char*, const char*>> cases{
      {"", "no command"},
      {"frobnicate", "unknown command"},
      {"pair --name W", "exactly one of --oob and --passcode"},
      {"pair --oob --passcode --name W", "exactly one of --oob and --passcode"},
      {"pair --oob", "needs --name"},
      {"pair --oob --name", "--name needs a value"},
      {"pair --passcode --name W --oob-key-file k", "--oob-key-file goes with --oob"},
      {"passcode 12ab --device 11111111-0000-0000-0000-000000000000", "digits"},
      {"passcode 1234 --device not-a-uuid", "UUID"},
      {"passcode 1234", "needs --device"},
      {"status extra", "takes no argument"},
      {"status --name W", "takes no option --name"},
      {"terms --serial S", "needs one of: add check"},
      {"terms remove --serial S", "needs one of: add check"},
      {"recovery-flag", "needs one of: check clear"},
      {"crash-monitoring stop", "needs one of: suspend resume"},
      {"unpair --obliterate --no-obliterate", "one of --obliterate and --no-obliterate"},
      {"unpair --device P1", "UUID"},
      {"ping --size big", "whole number"},
      {"status --timeout 0", "--timeout needs a number"},
      {"status --timeout nan", "--timeout needs a number"},
      {"status --timeout", "--timeout needs a number"},
      {"watch --interval -1", "--interval"},
      {"switch", "exactly one of --device and --no-device"},
      {"switch --no-device --device 11111111-0000-0000-0000-000000000000", "exactly one of --device and --no-device"},
  };
  for (const auto& [line, reason] : cases) {
    SCOPED_TRACE(line);
    // A fresh string for each line, so that a reason cannot carry over from the case before.
    std::string problem;
    EXPECT_FALSE(parseInvocation(words(line), &problem));
    // The table holds only a telling part of each message, such as "digits", so the wording around
    // it can change without touching the cases.
    EXPECT_NE(problem.find(reason), std::string::npos) << problem;
  }
}

// Only what the command line names goes into the request; absent options keep the
// daemon's defaults (erase at the end of an unpair of a named device).
TEST(VeskClientCommandLineTest, UnpairSendsOnlyTheOptionsGiven) {
  struct Case {
    const char* line;
    // The whole dictionary the line should give: a key sent without its option on the command line
    // fails the comparison just as a missing one does.
    Value::Dictionary options;
  } cases[] = {
      {"unpair", {}},
      {"unpair --no-obliterate", {{Value("VKUnpairOptionObliterate"), Value(false)}}},
      {"unpair --obliterate --brick",
       {{Value("VKUnpairOptionObliterate"), Value(true)}, {Value("VKUnpairOptionBrick"), Value(true)}}},
      {"unpair --store --keep-esim",
       {{Value("VKUnpairOptionStore"), Value(true)}, {Value("BDE85C67-0FDD-4A95-A9B9-3CB5DD0C06A2"), Value(true)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string problem;
    auto invocation = parseInvocation(words(c.line), &problem);
    ASSERT_TRUE(invocation) << problem;
    // unpairOptions needs no namespace here because it is found through the type of its argument.
    EXPECT_EQ(Value(unpairOptions(*invocation)), Value(c.options));
  }
}

TEST(VeskClientOutputTest, ValuesBecomePlainJSON) {
  const auto id = *platform::UUID::fromString("11111111-0000-0000-0000-0000000000AB");
  Value::Dictionary device{{Value("VKDevicePropertyName"), Value("W")},
                           {Value("big"), Value(uint64_t{18446744073709551615ull})},
                           {Value("data"), Value(platform::Data{0x00, 0xfe})},
                           {Value("when"), Value(platform::Date(12.5))},
                           {Value("set"), Value(Value::Set{Value(int32_t{2}), Value(int32_t{1})})}};
  const auto json = vesk_client::jsonFromValue(Value(Value::Dictionary{{Value(id), Value(device)}}));
  // The UUID that was the dictionary's key is now text, since JSON objects have string keys; at
  // throws if it is absent, which fails the test.
  const auto& entry = json.at("11111111-0000-0000-0000-0000000000AB");
  EXPECT_EQ(entry.at("VKDevicePropertyName"), "W");
  // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so the
  // equality shows that the number was not converted to either on the way.
  EXPECT_EQ(entry.at("big").get<uint64_t>(), 18446744073709551615ull);
  // Two lower-case hex digits for each byte, leading zeros kept: 0x00, 0xfe gives "00fe".
  EXPECT_EQ(entry.at("data"), "00fe");
  EXPECT_DOUBLE_EQ(entry.at("when").get<double>(), 12.5);
  // The set was built from 2 and then 1, so the array does not follow the order of insertion;
  // comparing the dumped text checks order as well as members.
  EXPECT_EQ(entry.at("set").dump(), "[1,2]");
}

TEST(VeskClientOutputTest, ErrorsNameTheirDomainAndCode) {
  auto error = platform::Error::withDescription("com.orvix.veskregistry.registry", 0, "entitlement required");
  EXPECT_EQ(vesk_client::errorInWords(error), "entitlement required (domain com.orvix.veskregistry.registry, code 0)");
  const auto json = vesk_client::jsonFromError(error);
  EXPECT_EQ(json.at("domain"), "com.orvix.veskregistry.registry");
  EXPECT_EQ(json.at("code"), 0);
  EXPECT_EQ(json.at("description"), "entitlement required");
}

class VeskClientSecretFileTest : public ::testing::Test {
 protected:
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts the names directly inside the temporary directory, hidden ones included. Only a '.'
  // followed by the end or by another '.' is skipped, so a leftover ".vesk-client-" file, with 'v'
  // as its second character, is counted.
  size_t entries() {
    size_t count = 0;
    DIR* dir = ::opendir(temp_.path().c_str());
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] == '.' && (entry->d_name[1] == '\0' || entry->d_name[1] == '.') ? 0 : 1;
    ::closedir(dir);
    return count;
  }
  // GoogleTest builds a new fixture object for each test, so the counts of one test do not include
  // files of another.
  platform::testing::TempDir temp_;
};

TEST_F(VeskClientSecretFileTest, IsOwnerOnlyWhateverTheUmaskAndReplacesASymlinkWithoutFollowingIt) {
  const std::string path = temp_.path() + "/key";
  const std::string victim = temp_.path() + "/victim";
  { std::ofstream(victim) << "keep me"; }
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  // With a mask of 0 the mode asked for is not narrowed by the environment. The mask belongs to
  // the whole process, so it is put back before the first assertion that could leave the test.
  const mode_t previous = ::umask(0);
  std::string problem;
  const bool written = vesk_client::writeSecretFile(path, platform::Data{'k', '1'}, &problem);
  ::umask(previous);
  ASSERT_TRUE(written) << problem;
  struct stat info {};
  // lstat looks at the name itself; stat would follow a symlink still in place and report on
  // victim, a regular file too.
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read(path), "k1");
  EXPECT_EQ(read(victim), "keep me");
  // A later key replaces the first whole; nothing else is left beside it.
  ASSERT_TRUE(vesk_client::writeSecretFile(path, platform::Data{'k', '2', '2'}, &problem)) << problem;
  EXPECT_EQ(read(path), "k22");
  // These are key and victim; a temporary file left by either write would raise the count.
  EXPECT_EQ(entries(), 2u);
  EXPECT_TRUE(vesk_client::somethingAt(path));
  EXPECT_FALSE(vesk_client::somethingAt(temp_.path() + "/absent"));
}

TEST_F(VeskClientSecretFileTest, AFailureSaysWhyAndLeavesNothing) {
  std::string problem;
  // The directory does not exist, so creating the temporary file already fails; the message still
  // has to name the path that was asked for.
  EXPECT_FALSE(vesk_client::writeSecretFile(temp_.path() + "/missing/key", platform::Data{'k'}, &problem));
  EXPECT_NE(problem.find("missing/key"), std::string::npos) << problem;
  // A directory at the name: the rename fails and the temporary file goes.
  ASSERT_EQ(::mkdir((temp_.path() + "/dir").c_str(), 0700), 0);
  { std::ofstream(temp_.path() + "/dir/inside") << "x"; }
  EXPECT_FALSE(vesk_client::writeSecretFile(temp_.path() + "/dir", platform::Data{'k'}, &problem));
  // Only dir itself: the count does not descend to the file inside it, and a temporary file that
  // outlived the failed rename would make it 2.
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
