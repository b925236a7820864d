/*
 * Reads, writes and removes two small files: the archived routing slip and a marker whose mere
 * presence is the information. Both writers first create the parent directory, then replace the
 * file atomically. The slip functions turn archiver exceptions into a log line and a failed
 * result, so callers have just the return value to check.
 */
#include "daemon/migration/VKDataFileHistoryHelpersMigration.h"

#include <exception>

#include "daemon/migration/EPRoutingSlip.h"
#include "framework/veskregistry/VKDataFilePaths.h"
#include "framework/veskregistry/VKLogging.h"
#include "platform/files/files.h"

namespace {

// Owner-only, like the registry's own files; the slip names devices.
constexpr mode_t kFileMode = 0600;
// A directory needs the execute bit to be entered, hence 0700 beside the files' 0600.
constexpr mode_t kDirectoryMode = 0700;

// Gives the part before the last slash: "/a/b/slip" becomes "/a/b", and a bare "slip" becomes ".",
// the current directory.
std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

bool VKDataFileHistoryHelpersMigration::archiveMigrationRoutingSlip(const std::shared_ptr<const EPRoutingSlip>& slip) {
  const std::string path = VKDataFilePaths::pathToVeskRegistryMigrationRoutingSlip();
  try {
    // Archiving and unarchiving both register the slip's classes first, so neither depends on some
    // earlier call having done it.
    EPRoutingSlip::registerArchivedClasses();
    // A null slip takes the same path as an archiver that returns nothing: it is logged and the
    // file already on disk is left as it was.
    auto data = slip ? platform::KeyedArchiver::archivedDataWithRootObject(slip) : std::nullopt;
    if (!data) {
      vk_daemon_log()->logError("Failure saving migration routing slip file %{public}@: Archiver returned \"nil\"",
                                path);
      return false;
    }
    platform::ErrorRef error;
    // The || stops at the first failure, so no write is tried without its directory, and error
    // describes whichever of the two calls failed.
    if (!platform::files::createDirectories(directoryOf(path), kDirectoryMode, &error) ||
        !platform::files::writeFileAtomically(path, *data, kFileMode, &error)) {
      vk_daemon_log()->logError(
          "Failure saving migration routing slip file %{public}@: writeToFile returned \"NO\" %{public}@", path,
          error ? error->safeDescription() : std::string("(null)"));
      return false;
    }
    return true;
  } catch (const std::exception& exception) {
    vk_daemon_log()->logError("Failure saving migration routing slip file %{public}@: Archiver threw exception %{public}@.",
                              path, std::string(exception.what()));
    return false;
  }
}

std::shared_ptr<EPRoutingSlip> VKDataFileHistoryHelpersMigration::unarchiveMigrationRoutingSlip() {
  const std::string path = VKDataFilePaths::pathToVeskRegistryMigrationRoutingSlip();
  try {
    EPRoutingSlip::registerArchivedClasses();
    std::shared_ptr<EPRoutingSlip> slip;
    // A file that can't be read skips the decoding and leaves slip null, which gives one log line
    // below. A file that is read but fails to decode with an error gives two: the reason, then the
    // general line.
    if (auto data = platform::files::readFile(path)) {
      platform::ErrorRef error;
      slip = platform::KeyedUnarchiver::unarchivedObjectOfClass<EPRoutingSlip>(EPRoutingSlip::kClassName, *data,
                                                                               &error);
      if (!slip && error) {
        vk_daemon_log()->logDefault("Migration routing slip file %{public}@ does not decode: %{public}@", path,
                                    error->safeDescription());
      }
    }
    if (!slip) {
      vk_daemon_log()->logDefault("Failure loading migration routing slip file %{public}@: Unarchiver returned nil.",
                                  path);
    }
    return slip;
  } catch (const std::exception& exception) {
    vk_daemon_log()->logError(
        "Failure loading migration routing slip file %{public}@: Unarchiver threw exception %{public}@.", path,
        std::string(exception.what()));
    return nullptr;
  }
}

bool VKDataFileHistoryHelpersMigration::removeMigrationRoutingSlip() {
  const std::string path = VKDataFilePaths::pathToVeskRegistryMigrationRoutingSlip();
  platform::ErrorRef error;
  // Failure leaves error possibly unset, so the log falls back to "(null)" instead of
  // dereferencing it.
  if (!platform::files::removeFile(path, &error)) {
    vk_daemon_log()->logError("Failure removing migration routing slip file %{public}@: Error %{public}@.", path,
                              error ? error->safeDescription() : std::string("(null)"));
    return false;
  }
  return true;
}

bool VKDataFileHistoryHelpersMigration::createClassAFile() {
  const std::string path = VKDataFilePaths::pathToVeskRegistryClassAFile();
  // Makes repeated calls harmless: an existing file counts as success and is neither read nor
  // rewritten.
  if (platform::files::fileExists(path)) {
    vk_daemon_log()->logDefault("createClassAFile: File already exists");
    return true;
  }
  vk_daemon_log()->logDefault("createClassAFile: Class A file does not exist");
  const std::string contents = kClassAFileContents;
  platform::ErrorRef error;
  // The data is built from the string's characters without a terminating zero, so "Class A file\n"
  // becomes 13 bytes on disk.
  if (!platform::files::createDirectories(directoryOf(path), kDirectoryMode, &error) ||
      !platform::files::writeFileAtomically(path, platform::Data(contents.begin(), contents.end()), kFileMode,
                                            &error)) {
    vk_daemon_log()->logDefault("createClassAFile: Failed to create Class A file");
    return false;
  }
  return true;
}

bool VKDataFileHistoryHelpersMigration::hasClassAFile() {
  const bool found = platform::files::fileExists(VKDataFilePaths::pathToVeskRegistryClassAFile());
  // "NOT " carries its own trailing space, so the line reads "NOT found!" or "found!".
  vk_daemon_log()->logDefault("Class A file %sfound!", found ? "" : "NOT ");
  return found;
}
