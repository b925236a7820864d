// The new phone's side of a migration exchange: it opens the watch's migration read data with
// the migration key the old phone pushed, and seals its answer (the challenge and its own
// name) for the challenge write. Both work on bytes alone; whoever hosts the two
// characteristics carries them to and from the watch.

#include <cstdio>

#include "daemon/bluetooth/EPKey.h"
#include "daemon/records/VKPBBTMigrationChallengeWrite.h"
#include "daemon/records/VKPBBTMigrationCiphertext.h"
#include "daemon/records/VKPBBTMigrationOOBRead.h"
#include "platform/files/files.h"
#include "platform/runtime/date.h"
#include "tools/vesk-phone/commands.h"
#include "tools/vesk-phone/output.h"
#include "tools/vesk-phone/session.h"

using platform::Data;
using platform::Value;

namespace vesk_phone {
namespace {

// The watch seals with its padding and opens with the other; the phone does the reverse.
constexpr bool kWatchPadding = true;
// The padded salt feeds both the key derivation and the cipher, so the two ends must agree on this
// choice for a given direction. open() takes the watch's value because the watch sealed the data;
// seal() takes this one.
constexpr bool kPhonePadding = false;

// Opens an envelope by rebuilding the key from its salt and the time, trying up to three time
// windows. A malformed envelope, a missing salt and a wrong key all come back as nullopt, so the
// caller cannot tell them apart.
std::optional<Data> open(const Data& key, const Data& sealed) {
  auto envelope = VKPBBTMigrationCiphertext::initWithData(sealed);
  if (!envelope || !envelope->hasSalt()) return std::nullopt;
  auto padded = EPKey::paddedSalt_forEncryption(envelope->salt(), kWatchPadding);
  if (!padded) return std::nullopt;
  // Read once, so that the three offsets count from the same moment even if a window ends while
  // the loop runs.
  const auto now = platform::Date::now();
  // The present window comes first as the likeliest, then the one before and the one after, which
  // covers data sealed shortly before a window changed and clocks that differ a little.
  for (int64_t window : {int64_t(0), int64_t(-1), int64_t(1)}) {
    auto derived = EPKey::timeDerivedKeyFrom_keyIndex_salt_date(key, window, *padded, now);
    // A failed derivation rules out this window only; the others are still tried.
    if (!derived) continue;
    // Nothing in the envelope is read to learn the window: the first one whose decryption succeeds
    // is taken as right.
    if (auto plain = EPKey::decryptPayloadRaw_withSalt_key(envelope->ciphertext(), *padded, *derived)) return plain;
  }
  return std::nullopt;
}

// The counterpart of open() for the phone's direction. It draws a new salt per call, so sealing
// the same bytes twice does not normally give the same result.
std::optional<Data> seal(const Data& key, const Data& plain) {
  auto salt = EPKey::randomData(EPKey::kSaltLength);
  auto padded = EPKey::paddedSalt_forEncryption(salt, kPhonePadding);
  if (!padded) return std::nullopt;
  // Sealing uses index 0 alone, the present window. The result is therefore tied to the time of
  // sealing and should be carried to the watch soon after.
  auto derived = EPKey::timeDerivedKeyFrom_keyIndex_salt_date(key, 0, *padded, platform::Date::now());
  if (!derived) return std::nullopt;
  auto ciphertext = EPKey::encryptPayloadRaw_withSalt_key(plain, *padded, *derived);
  if (!ciphertext) return std::nullopt;
  VKPBBTMigrationCiphertext envelope;
  // The salt travels unpadded, as open() also expects: the receiver pads it for the direction
  // before deriving the key.
  envelope.setSalt(*salt);
  envelope.setCiphertext(*ciphertext);
  return envelope.data();
}

// Dereferences --key-file without a test, so the option must be present; needKeyFile is the build
// step that reports its absence. The file's bytes are the key exactly as they stand, so a line end
// at the end of the file would become part of it. An empty file is treated like an unreadable one.
std::optional<Data> migrationKey(const Arguments& args) {
  auto key = platform::files::readFile(*args.get("key-file"));
  if (!key || key->empty()) std::fprintf(stderr, "vesk-phone: cannot read the migration key file\n");
  return key && !key->empty() ? key : std::nullopt;
}

void needKeyFile(const Arguments& args, Usage& usage) {
  if (!args.has("key-file")) usage.fail("the migration key is needed: --key-file FILE");
}

void say(const Session& session, const nlohmann::json& json, const std::string& words) {
  std::printf("%s\n", session.json() ? json.dump().c_str() : words.c_str());
}

int openRead(const Arguments& args, const Value::Dictionary&, Session& session) {
  Usage usage;
  const Data sealed = hexData(args.positional[1], "the read data", usage);
  auto key = migrationKey(args);
  // Bad arguments take precedence: if the hex is wrong and the key file cannot be read, the status
  // is 2. A key problem alone gives 1, its message already printed by migrationKey.
  if (!usage.ok() || !key) {
    if (!usage.ok()) std::fprintf(stderr, "vesk-phone: %s\n", usage.problem.c_str());
    return usage.ok() ? 1 : 2;
  }
  // There are two layers to get through, the sealed envelope and then the record inside it.
  // Failure in either leaves record null and gives the same message.
  auto plain = open(*key, sealed);
  auto record = plain ? VKPBBTMigrationOOBRead::initWithData(*plain) : nullptr;
  if (!record) {
    std::fprintf(stderr, "vesk-phone: migration-open: the read data does not open with this key\n");
    return 1;
  }
  const std::string challenge = platform::hexString(record->challenge());
  const std::string oobKey = platform::hexString(record->oobKey());
  // The challenge is printed as hex, the form in which migration-answer takes it back through
  // --challenge.
  say(session, {{"challenge", challenge}, {"oobKey", oobKey}}, "challenge " + challenge + "\noob key " + oobKey);
  return 0;
}

int answerChallenge(const Arguments& args, const Value::Dictionary&, Session& session) {
  Usage usage;
  const Data challenge = args.has("challenge") ? hexData(*args.get("challenge"), "--challenge", usage) : Data{};
  if (!args.has("challenge")) usage.fail("migration-answer needs --challenge HEX");
  // The key file is read only when the arguments are in order, so a usage error is not followed by
  // a second message about the file.
  auto key = usage.ok() ? migrationKey(args) : std::nullopt;
  if (!usage.ok() || !key) {
    if (!usage.ok()) std::fprintf(stderr, "vesk-phone: %s\n", usage.problem.c_str());
    return usage.ok() ? 1 : 2;
  }
  VKPBBTMigrationChallengeWrite record;
  record.setChallenge(challenge);
  if (auto name = args.get("name")) {
    // The name is sealed by itself, with its own salt, and the record that holds it is sealed
    // again below. The watch therefore has to open the outer envelope before it can reach the one
    // with the name.
    if (auto sealedName = seal(*key, platform::dataFromString(*name))) record.setEncryptedPhoneName(*sealedName);
  }
  auto sealed = seal(*key, record.data());
  if (!sealed) {
    std::fprintf(stderr, "vesk-phone: migration-answer: sealing failed\n");
    return 1;
  }
  const std::string hex = platform::hexString(*sealed);
  say(session, {{"data", hex}}, hex);
  return 0;
}

// The old phone's push of the migration key, read from a file so that it never stands on a
// command line; sent as the class-A set-key request, and the watch's reply code awaited.
int pushKey(const Arguments& args, const Value::Dictionary& common, Session& session) {
  Usage usage;
  // Without --revision the key is pushed as revision 1.
  const int64_t revision = args.has("revision") ? integer(*args.get("revision"), "--revision", usage) : 1;
  if (!usage.ok()) {
    std::fprintf(stderr, "vesk-phone: %s\n", usage.problem.c_str());
    return 2;
  }
  auto key = migrationKey(args);
  if (!key) return 1;
  // Builds the arguments of a send command and runs that verb, so encoding, sending and matching
  // the answer stay in one place. The key goes in as hex inside the JSON body, held in memory
  // only.
  Arguments send;
  send.positional = {"send", "migration-set-key"};
  send.options = {{"body", nlohmann::json{{"key", platform::hexString(*key)}, {"revision", revision}}.dump()},
                  {"wait-response", args.has("wait") ? *args.get("wait") : std::string("15")}};
  // Copied only when given, because send treats the mere presence of the option as a choice of
  // device.
  if (auto device = args.get("device")) send.options["device"] = *device;
  // The verb is looked up when the command runs, so it does not matter which source file
  // registered first. The result is send's own status: 0 tells that an answer came within the
  // wait, 15 seconds by default, not what the answer said.
  return verbs().at("send").run(send, common, session);
}

// These verbs have a run function and no operation. Their build step puts nothing in the body; it
// serves only to demand --key-file, which migrationKey relies on.
const VerbRegistration registration({
    {"push-migration-key",
     {.valueOptions = {"key-file", "revision", "device", "wait"},
      .build = [](const Arguments& args, Value::Dictionary&, Usage& usage) { needKeyFile(args, usage); },
      .usage = "  push-migration-key --key-file FILE [--revision N] [--device ID] [--wait S]\n"
               "                                              the old phone's migration key to the watch\n",
      .run = pushKey}},
    {"migration-open",
     {.valueOptions = {"key-file"},
      .positionals = 1,
      .build = [](const Arguments& args, Value::Dictionary&, Usage& usage) { needKeyFile(args, usage); },
      .usage = "  migration-open HEX --key-file FILE           open the watch's migration read data: the\n"
               "                                              challenge and the watch's OOB key\n",
      .run = openRead}},
    {"migration-answer",
     {.valueOptions = {"key-file", "challenge", "name"},
      .build = [](const Arguments& args, Value::Dictionary&, Usage& usage) { needKeyFile(args, usage); },
      .usage = "  migration-answer --key-file FILE --challenge HEX [--name NAME]\n"
               "                                              seal the challenge write of a new phone\n",
      .run = answerChallenge}},
});

}  // namespace
}  // namespace vesk_phone
