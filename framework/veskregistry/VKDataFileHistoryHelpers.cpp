#include "framework/veskregistry/VKDataFileHistoryHelpers.h"

#include <cstdio>

#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/files/files.h"
#include "platform/prefs/value_json.h"

using platform::Value;

namespace {

bool writeEnvelope(const std::string& path, const char* format, const Value& body) {
  Value envelope(Value::Dictionary{{Value("format"), Value(format)},
                                   {Value("version"), Value(VKDataFileHistoryHelpers::kFormatVersion)},
                                   {Value("body"), body}});
  platform::ErrorRef error;
  const std::string directory = VKDataFilePaths::pathToVeskRegistryStateDirectory();
  if (!platform::files::createDirectories(directory, 0700, &error) ||
      !platform::files::writeFileAtomically(path, platform::dataFromString(platform::encodeValueJSON(envelope)),
                                            0600, &error)) {
    vk_framework_log()->logError("Failed to save %{public}s: %{public}s", path, vk_safeDescription(error));
    return false;
  }
  return true;
}

void setAside(const std::string& path, const std::string& reason) {
  platform::files::logFileTreatedAsAbsent(vk_framework_log(), path, reason, platform::LogLevel::Error);
  // Kept for diagnosis rather than overwritten by the next save.
  std::rename(path.c_str(), (path + ".damaged").c_str());
}

// The envelope's body, or nullopt when the file is missing or damaged.
std::optional<Value> readEnvelope(const std::string& path, const char* format) {
  if (!platform::files::fileExists(path)) return std::nullopt;
  auto bytes = platform::files::readFileOrTreatAsAbsent(path, vk_framework_log());
  if (!bytes) return std::nullopt;
  Value envelope;
  std::string reason;
  if (!platform::decodeValueJSON(platform::stringFromData(*bytes), envelope, reason)) {
    setAside(path, "damaged: " + reason);
    return std::nullopt;
  }
  const Value* f = envelope.get("format");
  const Value* version = envelope.get("version");
  const Value* body = envelope.get("body");
  if (!f || !f->asString() || *f->asString() != format || !body) {
    setAside(path, "damaged: not a registry file");
    return std::nullopt;
  }
  if (!version || version->type() != Value::Type::Int32 ||
      version->asInt64() != VKDataFileHistoryHelpers::kFormatVersion) {
    setAside(path, "unsupported format version");
    return std::nullopt;
  }
  return *body;
}

}  // namespace

bool VKDataFileHistoryHelpers::archiveDeviceHistory(const VKDeviceCollectionHistory& history) {
  return writeEnvelope(VKDataFilePaths::pathToVeskRegistryHistoryFile(), kHistoryFormat, history.value());
}

bool VKDataFileHistoryHelpers::archiveSecureProperties(const VKSecureDevicePropertyStore& store) {
  return writeEnvelope(VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile(),
                       kSecurePropertiesFormat, store.value());
}

std::shared_ptr<VKDeviceCollectionHistory> VKDataFileHistoryHelpers::unarchiveDeviceHistory() {
  const std::string path = VKDataFilePaths::pathToVeskRegistryHistoryFile();
  auto body = readEnvelope(path, kHistoryFormat);
  if (!body) return nullptr;
  std::string reason;
  auto history = VKDeviceCollectionHistory::fromValue(*body, &reason);
  if (!history) setAside(path, "damaged: " + reason);
  return history;
}

std::shared_ptr<VKSecureDevicePropertyStore> VKDataFileHistoryHelpers::unarchiveSecureProperties() {
  const std::string path = VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile();
  auto body = readEnvelope(path, kSecurePropertiesFormat);
  if (!body) return nullptr;
  std::string reason;
  auto store = VKSecureDevicePropertyStore::fromValue(*body, &reason);
  if (!store) setAside(path, "damaged: " + reason);
  return store;
}

void VKDataFileHistoryHelpers::removeStaleTemporaryFiles() {
  const std::string directory = VKDataFilePaths::pathToVeskRegistryStateDirectory();
  auto names = platform::files::listDirectory(directory);
  if (!names) return;
  for (const std::string& path : {VKDataFilePaths::pathToVeskRegistryHistoryFile(),
                                  VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile()}) {
    // The atomic writer's temporary files are ".<name>.tmp-XXXXXX" beside the file.
    const std::string prefix = "." + path.substr(path.rfind('/') + 1) + ".tmp-";
    for (const std::string& name : *names) {
      if (name.rfind(prefix, 0) == 0) platform::files::removeFile(platform::files::joinPath(directory, name));
    }
  }
}
