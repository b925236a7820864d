// Arbitrary bytes as a preferences domain's file. A store reading it must hold either
// what the file holds or nothing; after one more value is set and saved, a fresh store
// must read back every value the first one had, and the new one.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/prefs/preferences.h"
#include "platform/runtime/value_json.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::Value;

constexpr const char* kDomain = "com.orvix.fuzz";
constexpr const char* kAddedKey = "fuzz.added";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_preferences: %s\n", what);
    std::abort();
  }
}

const std::string& directory() {
  static const std::string* path = [] {
    // Saves flush their files; memory-backed storage keeps that cheap.
    if (platform::files::isDirectory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 0);
    static platform::testing::TempDir dir;
    return new std::string(dir.file("prefs"));
  }();
  return *path;
}

std::map<std::string, Value> contents(platform::PreferencesStore& store) {
  std::map<std::string, Value> values;
  for (const std::string& key : store.copyKeyList(kDomain)) {
    auto value = store.copyValue(kDomain, key);
    check(value.has_value(), "a listed key has no value");
    values.emplace(key, *value);
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::setStandardErrorLogging(false);
  platform::files::createDirectories(directory(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::PreferencesStore store(directory());
  const std::string path = store.pathForDomain(kDomain);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "cannot write the input file");
  check(std::fwrite(data, 1, size, f) == size, "cannot write the input file");
  std::fclose(f);

  std::map<std::string, Value> before = contents(store);
  // What the file holds, decoded on its own: the store holds exactly its string keys.
  Value decoded;
  std::string reason;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (platform::decodeValueJSON(text, decoded, reason) && decoded.isDictionary()) {
    size_t stringKeys = 0;
    for (const auto& [key, value] : *decoded.asDictionary()) {
      if (!key.asString()) continue;
      ++stringKeys;
      auto it = before.find(*key.asString());
      check(it != before.end() && it->second == value, "a stored value was not read");
    }
    check(stringKeys == before.size(), "the store holds values the file does not");
  } else {
    check(before.empty(), "a damaged file gave values");
  }

  store.setValue(kDomain, kAddedKey, Value(int32_t{1}));
  check(store.synchronize(kDomain) == nullptr, "a domain does not save");
  before.insert_or_assign(kAddedKey, Value(int32_t{1}));
  platform::PreferencesStore fresh(directory());
  check(contents(fresh) == before, "a saved domain does not read back unchanged");
  return 0;
}
