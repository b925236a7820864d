/*
 * Saves and loads the registry's two files, the device history and the secure properties. A save
 * wraps a value tree in an envelope of format name, version and body, encodes it and passes the
 * bytes to one shared write routine. A load maps the file, decodes it, checks the envelope and
 * hands back the body for the caller to turn into an object. A file that fails a check is renamed,
 * so the next load finds none and starts from nothing.
 */
#include "framework/veskregistry/VKDataFileHistoryHelpers.h"

#include <cstdio>

#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKLogging.h"
#include "framework/veskregistry/VKRegistryStore.h"
#include "platform/files/files.h"
#include "platform/runtime/value_json.h"

using platform::Value;

namespace {

Value envelopeOf(const char* format, const Value& body);

// The directory comes first, so a save works before anything else has created it. If that step
// fails the file is not tried, and `error` describes whichever step failed.
bool writeBytes(const std::string& path, const platform::Data& bytes) {
  platform::ErrorRef error;
  const std::string directory = VKDataFilePaths::pathToVeskRegistryStateDirectory();
  if (!platform::files::createDirectories(directory, 0700, &error) ||
      !platform::files::writeFileAtomically(path, bytes, 0600, &error)) {
    vk_framework_log()->logError("Failed to save %{public}s: %{public}s", path, vk_safeDescription(error));
    return false;
  }
  return true;
}

bool writeEnvelope(const std::string& path, const char* format, const Value& body) {
  return writeBytes(path, platform::dataFromString(platform::encodeValueJSON(envelopeOf(format, body))));
}

// After the rename, registry.json is found only as registry.json.damaged and later reads see no
// file. On POSIX the rename replaces an earlier .damaged file, so just the latest one is kept.
void setAside(const std::string& path, const std::string& reason) {
  platform::files::logFileTreatedAsAbsent(vk_framework_log(), path, reason, platform::LogLevel::Error);
  // Kept for diagnosis rather than overwritten by the next save.
  std::rename(path.c_str(), (path + ".damaged").c_str());
}

// The envelope's body, or nullopt when the file is missing or damaged. `bytesOut`, when
// given, receives the file's bytes. With `devices`, the body's devices are decoded into
// it one at a time (the body's own then stay empty) and `*streamed` tells whether that
// worked; a file in another form is read whole. The files are replaced whole, never
// rewritten in place, so they are read through a mapping.
std::optional<Value> readEnvelope(const std::string& path, const char* format,
                                  platform::files::MappedFile* bytesOut = nullptr,
                                  VKMutableDeviceCollection::Devices* devices = nullptr, bool* streamed = nullptr) {
  // Tested first because a missing file is a normal state: it returns here, before the mapping
  // call that is given the log.
  if (!platform::files::fileExists(path)) return std::nullopt;
  auto bytes = platform::files::mapFileOrTreatAsAbsent(path, vk_framework_log());
  if (!bytes) return std::nullopt;
  Value envelope;
  std::string reason;
  const std::string_view text = bytes->text();
  bool direct = false;
  // `devices` and `streamed` go together, as `*streamed` is written without a null test. It is not
  // written on the returns above, so it means something only once decoding was reached.
  if (devices) {
    static const std::vector<std::string> kDevicesPath = {"body", "devices"};
    direct = platform::decodeValueJSONStreaming(
        text, kDevicesPath,
        [devices](Value idValue, VKDevice::Properties properties) {
          auto id = idValue.asUUID();
          if (!id) return false;
          devices->insert_or_assign(*id, std::make_shared<const VKDevice>(*id, std::move(properties)));
          return true;
        },
        envelope);
    // Decoding can stop partway, for example at a third device with a bad ID when two are already
    // in the map. They are dropped so that the whole read below does not mix with them.
    if (!direct) devices->clear();
    *streamed = direct;
  }
  if (!direct && !platform::decodeValueJSON(text, envelope, reason)) {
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
  // The match is exact, in type as well as number: with kFormatVersion at 1, a file of version 2
  // is set aside too, not read as far as possible.
  if (!version || version->type() != Value::Type::Int32 ||
      version->asInt64() != VKDataFileHistoryHelpers::kFormatVersion) {
    setAside(path, "unsupported format version");
    return std::nullopt;
  }
  Value result = *body;
  // Moved out last, since `text` views this mapping, and only on success: a refused file leaves
  // `*bytesOut` untouched.
  if (bytesOut) *bytesOut = std::move(*bytes);
  return result;
}

// Gives { "format" = "VeskRegistryHistory"; "version" = 1; "body" = ...; } for the history.
// kFormatVersion must stay an int32_t, because readEnvelope accepts the version only when it is
// tagged Int32.
Value envelopeOf(const char* format, const Value& body) {
  return Value(Value::Dictionary{{Value("format"), Value(format)},
                                 {Value("version"), Value(VKDataFileHistoryHelpers::kFormatVersion)},
                                 {Value("body"), body}});
}

}  // namespace

bool VKDataFileHistoryHelpers::archiveDeviceHistory(const VKDeviceCollectionHistory& history) {
  // A journal left beside the file extends the snapshot it replaces, not this one, and
  // is ignored from now on.
  return writeEnvelope(VKDataFilePaths::pathToVeskRegistryHistoryFile(), kHistoryFormat, history.value());
}

std::optional<platform::Data> VKDataFileHistoryHelpers::archivedDeviceHistoryBytes(
    const VKDeviceCollectionHistory& history) {
  platform::Data bytes = platform::dataFromString(platform::encodeValueJSON(envelopeOf(kHistoryFormat, history.value())));
  if (!writeBytes(VKDataFilePaths::pathToVeskRegistryHistoryFile(), bytes)) return std::nullopt;
  return bytes;
}

std::optional<Value> VKDataFileHistoryHelpers::readDeviceHistoryBody(platform::files::MappedFile* bytes,
                                                                     VKMutableDeviceCollection::Devices* devices,
                                                                     bool* streamed) {
  return readEnvelope(VKDataFilePaths::pathToVeskRegistryHistoryFile(), kHistoryFormat, bytes, devices, streamed);
}

void VKDataFileHistoryHelpers::setAsideDeviceHistory(const std::string& reason) {
  setAside(VKDataFilePaths::pathToVeskRegistryHistoryFile(), reason);
}

bool VKDataFileHistoryHelpers::archiveSecureProperties(const VKSecureDevicePropertyStore& store) {
  return writeEnvelope(VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile(),
                       kSecurePropertiesFormat, store.value());
}

std::shared_ptr<VKDeviceCollectionHistory> VKDataFileHistoryHelpers::unarchiveDeviceHistory() {
  return VKRegistryStore::load();
}

std::shared_ptr<VKSecureDevicePropertyStore> VKDataFileHistoryHelpers::unarchiveSecureProperties() {
  const std::string path = VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile();
  auto body = readEnvelope(path, kSecurePropertiesFormat);
  // Nothing to set aside here: the file was missing or could not be mapped, or readEnvelope has
  // already moved it.
  if (!body) return nullptr;
  std::string reason;
  auto store = VKSecureDevicePropertyStore::fromValue(*body, &reason);
  if (!store) setAside(path, "damaged: " + reason);
  return store;
}

// Must not run while a save is under way, since the temporary file of a live write has the same
// prefix and would be deleted. ".registry.json.tmp-a1b2c3" matches; "registry.json.damaged" does
// not.
void VKDataFileHistoryHelpers::removeStaleTemporaryFiles() {
  const std::string directory = VKDataFilePaths::pathToVeskRegistryStateDirectory();
  auto names = platform::files::listDirectory(directory);
  if (!names) return;
  for (const std::string& path : {VKDataFilePaths::pathToVeskRegistryHistoryFile(),
                                  VKDataFilePaths::pathToVeskRegistrySecurePropertiesFile(),
                                  VKRegistryStore::journalPath()}) {
    // The atomic writer's temporary files are ".<name>.tmp-XXXXXX" beside the file.
    const std::string prefix = "." + path.substr(path.rfind('/') + 1) + ".tmp-";
    for (const std::string& name : *names) {
      if (name.rfind(prefix, 0) == 0) platform::files::removeFile(platform::files::joinPath(directory, name));
    }
  }
}
