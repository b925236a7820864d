#include "platform/prefs/preferences.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/testing/log_capture.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class PreferencesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vesk-prefs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = (root_ / "Preferences").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::string dir_;
};

TEST_F(PreferencesStoreTest, ValuesAreSeenAtOnceAndOnDiskAfterSynchronize) {
  // A boot-volatile domain skips only the flushes; what the next reader sees is the same.
  using Persistence = PreferencesStore::Persistence;
  for (const auto persistence : {Persistence::kDurable, Persistence::kBootVolatile}) {
    SCOPED_TRACE(persistence == Persistence::kDurable ? "durable" : "boot-volatile");
    fs::remove_all(dir_);
    PreferencesStore store(dir_);
    store.setValue("com.example.a", "count", Value(int64_t{3}));
    store.setValue("com.example.a", "name", Value("x"));
    EXPECT_EQ(store.copyValue("com.example.a", "count"), Value(int64_t{3}));
    EXPECT_FALSE(fs::exists(store.pathForDomain("com.example.a")));

    ASSERT_EQ(store.synchronize("com.example.a", persistence), nullptr);
    struct stat st{};
    ASSERT_EQ(::stat(store.pathForDomain("com.example.a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    PreferencesStore reopened(dir_);
    EXPECT_EQ(reopened.copyValue("com.example.a", "count"), Value(int64_t{3}));
    EXPECT_EQ(reopened.copyKeyList("com.example.a"), (std::vector<std::string>{"count", "name"}));
    EXPECT_FALSE(reopened.copyValue("com.example.b", "count").has_value());
  }
}

TEST_F(PreferencesStoreTest, NullAndRemoveManyDeleteKeys) {
  PreferencesStore store(dir_);
  for (const char* key : {"a", "b", "c"}) store.setValue("d", key, Value(1));
  store.setValue("d", "a", Value());
  store.removeValues("d", {"b", "missing"});
  EXPECT_EQ(store.copyKeyList("d"), std::vector<std::string>{"c"});
}

TEST_F(PreferencesStoreTest, SynchronizeWithoutChangesRereadsOtherWriters) {
  PreferencesStore reader(dir_);
  EXPECT_FALSE(reader.copyValue("d", "k").has_value());
  PreferencesStore writer(dir_);
  writer.setValue("d", "k", Value("new"));
  ASSERT_EQ(writer.synchronize("d"), nullptr);
  ASSERT_EQ(reader.synchronize("d"), nullptr);
  EXPECT_EQ(reader.copyValue("d", "k"), Value("new"));
}

// Storing what the file holds already writes nothing; but once another hand changed or
// removed the file, the same values are written again, as ever.
TEST_F(PreferencesStoreTest, OnlyASynchronizeOfWhatTheFileHoldsIsSkipped) {
  const auto identity = [&](const PreferencesStore& store) { return files::fileIdentity(store.pathForDomain("d")); };
  PreferencesStore store(dir_);
  store.setValue("d", "k", Value("mine"));
  ASSERT_EQ(store.synchronize("d"), nullptr);
  const auto written = identity(store);
  ASSERT_TRUE(written);
  store.setValue("d", "k", Value("mine"));
  ASSERT_EQ(store.synchronize("d"), nullptr);
  EXPECT_EQ(identity(store), written) << "after its own write";
  ASSERT_EQ(store.synchronize("d"), nullptr);  // forgets the domain: the next use reads it
  store.setValue("d", "k", Value("mine"));
  ASSERT_EQ(store.synchronize("d"), nullptr);
  EXPECT_EQ(identity(store), written) << "after a read";

  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"changed by another store", [&] {
         PreferencesStore other(dir_);
         other.setValue("d", "k", Value("written by another store"));
         ASSERT_EQ(other.synchronize("d"), nullptr);
       }},
      {"removed", [&] { ASSERT_TRUE(files::removeFile(store.pathForDomain("d"))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    store.setValue("d", "k", Value("mine"));
    ASSERT_EQ(store.synchronize("d"), nullptr);
    EXPECT_EQ(PreferencesStore(dir_).copyValue("d", "k"), Value("mine"));
  }
}

TEST_F(PreferencesStoreTest, DamagedFileIsLoggedAndReadAsEmpty) {
  fs::create_directories(dir_);
  // The empty file is what a power cut may leave of a domain written without flushes.
  for (const char* content : {"{\"t\":\"dict\",\"v\":[", "\x01\x02garbage", "{\"t\":\"i8\",\"v\":1}", ""}) {
    PreferencesStore store(dir_);
    std::ofstream(store.pathForDomain("broken")) << content;
    testing::LogCapture logs;
    EXPECT_TRUE(store.copyKeyList("broken").empty());
    EXPECT_TRUE(logs.contains("treated as absent: damaged preferences")) << content;
    std::ifstream keptAside(store.pathForDomain("broken") + ".damaged");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keptAside), {}), content);
    // Writable again: the next synchronize replaces it with a good file.
    store.setValue("broken", "k", Value(2));
    ASSERT_EQ(store.synchronize("broken"), nullptr);
    EXPECT_EQ(PreferencesStore(dir_).copyValue("broken", "k"), Value(2));
  }
}

TEST_F(PreferencesStoreTest, DomainsThatCannotNameAFileHoldNothing) {
  PreferencesStore store(dir_);
  for (const char* domain : {"", "../escape", "a/b", ".hidden"}) {
    store.setValue(domain, "k", Value(1));
    EXPECT_FALSE(store.copyValue(domain, "k").has_value()) << domain;
    EXPECT_NE(store.synchronize(domain), nullptr) << domain;
  }
  EXPECT_FALSE(fs::exists(root_ / "escape.json"));
}

TEST_F(PreferencesStoreTest, FailedWriteKeepsTheChangesAndReportsIt) {
  std::ofstream(dir_) << "a file where the directory should be";
  PreferencesStore store(dir_);
  store.setValue("d", "k", Value(1));
  testing::LogCapture logs;
  ErrorRef error = store.synchronize("d");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), GeneralError::kDomain);
  EXPECT_EQ(store.copyValue("d", "k"), Value(1));
  EXPECT_TRUE(logs.contains("Cannot save preferences"));
}

TEST_F(PreferencesStoreTest, SharedStoreFollowsTheDirectorySetting) {
  const std::string saved = paths::setPreferencesDirectory(dir_);
  auto a = PreferencesStore::shared();
  EXPECT_EQ(a, PreferencesStore::shared());
  EXPECT_EQ(a->directory(), dir_);
  const std::string other = (root_ / "Other").string();
  paths::setPreferencesDirectory(other);
  EXPECT_EQ(PreferencesStore::shared()->directory(), other);
  paths::setPreferencesDirectory(saved);
}

}  // namespace
}  // namespace platform
