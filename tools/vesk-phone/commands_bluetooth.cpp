// The Bluetooth side of the phone: in the air, scanning, connecting, GATT, pairing.

#include <map>

#include "daemon/simulatedpeer/VKSimulatedPeerProtocol.h"
#include "tools/vesk-phone/commands.h"
#include "tools/vesk-phone/output.h"

namespace proto = VKSimulatedPeerProtocol;
using platform::Data;
using platform::Value;

namespace vesk_phone {
namespace {

// Gives the quoted name, followed by the services when there are some: "W" with service X, or just
// "W".
std::string advertisementWords(const Value& reply) {
  std::string out = "\"" + text(reply, proto::kLocalName) + "\"";
  const std::string services = joined(reply.get(proto::kServiceUUIDs));
  if (!services.empty()) out += " with service " + services;
  return out;
}

// Has the signature of a build callback, so connect uses it directly, while scan and the two
// pairing verbs call it from their own. Without the option no key is put in the body.
void advertisedName(const Arguments& args, Value::Dictionary& body, Usage&) {
  if (auto name = args.get("advertised-name")) put(body, proto::kAdvertisedName, Value(*name));
}

// Builds the text line by line, each ending in a newline, from two independent parts of the reply:
// the watch with its services and characteristics, then the phones. A part the reply does not hold
// adds nothing, so the result can be empty.
std::string statusWords(const Value& reply) {
  std::string out;
  const Value* watch = reply.get(proto::kWatch);
  if (watch) {
    out += "watch: Bluetooth " + text(*watch, proto::kPowerState) + ", ";
    out += flag(*watch, proto::kAdvertising) ? "advertising " + advertisementWords(*watch) : std::string("not advertising");
    out += "\n";
    // A list that is missing and one that is not an array are both passed over; the pointer is
    // tested before asArray is called on it. The same pattern guards the characteristics and the
    // phones.
    if (const Value* services = watch->get(proto::kServices); services && services->asArray()) {
      for (const auto& service : *services->asArray()) {
        out += "  service " + text(service, proto::kUUID) + "\n";
        if (const Value* cs = service.get(proto::kCharacteristics); cs && cs->asArray())
          for (const auto& c : *cs->asArray())
            out += "    characteristic " + text(c, proto::kUUID) + " properties " + integerText(c, proto::kProperties) +
                   " permissions " + integerText(c, proto::kPermissions) + "\n";
      }
    }
  }
  if (const Value* phones = reply.get(proto::kPhones); phones && phones->asArray()) {
    // An empty list is reported in words, whereas a reply without the list says nothing about
    // phones.
    if (phones->asArray()->empty()) out += "no phone added\n";
    for (const auto& phone : *phones->asArray()) {
      out += "phone " + text(phone, proto::kPhone) + ": " + integerText(phone, proto::kRSSI) + " dBm, " +
             (flag(phone, proto::kInRange) ? "in range" : "out of range") + ", " +
             (flag(phone, proto::kConnected) ? "connected" : "not connected") + ", " +
             (flag(phone, proto::kPaired) ? "paired" : "not paired");
      // The last pairing is added only when there is text for it, which avoids a dangling ", last
      // pairing " at the end of the line.
      if (auto last = text(phone, proto::kLastPairing); !last.empty()) out += ", last pairing " + last;
      out += "\n";
    }
  }
  // Drops the newline of the last line, so that the text ends like the one-line replies of the
  // other verbs. pop_back on an empty string is undefined, hence the test.
  if (!out.empty()) out.pop_back();
  return out;
}

// Constructing this object puts the verbs into the shared table during static initialization,
// before the command line is parsed. The key of each entry is the word typed by the user, and
// operation is what goes to the control socket, so two verbs can share one operation.
const VerbRegistration registration({
    {"add-phone",
     {.operation = proto::kAddPhone,
      .valueOptions = {"rssi", "name"},
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            // A bad number does not stop the callback: "--rssi abc" puts 0 in the body and notes
            // the problem in usage, and request then drops the whole body.
            if (auto rssi = args.get("rssi")) put(body, proto::kRSSI, Value(integer(*rssi, "--rssi", usage)));
            if (auto name = args.get("name")) put(body, proto::kName, Value(*name));
          },
      .words = [](const Value& r) { return "added phone " + text(r, proto::kPhone) + " at " + integerText(r, proto::kRSSI) + " dBm"; },
      .usage = "  add-phone [--rssi DBM] [--name NAME]        a phone in the air (--phone: its identifier)\n"}},
    {"scan",
     {.operation = proto::kScan,
      .valueOptions = {"advertised-name", "wait"},
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            advertisedName(args, body, usage);
            // number dereferences the option's text, so it may be called only once has has found
            // it.
            if (args.has("wait")) put(body, proto::kWait, Value(number(args, "wait", usage)));
          },
      .words =
          [](const Value& r) {
            return "heard the watch advertising " + advertisementWords(r) + " at " + integerText(r, proto::kRSSI) + " dBm";
          },
      .usage = "  scan [--advertised-name NAME] [--wait S]    listen for the watch's advertising\n"}},
    {"connect",
     {.operation = proto::kConnect,
      .valueOptions = {"advertised-name"},
      .build = advertisedName,
      .words =
          [](const Value& r) {
            // Both outcomes are successes; the reply tells whether the link was there before this
            // request.
            return std::string(flag(r, proto::kWasConnected) ? "still connected" : "connected") + " to the watch " +
                   advertisementWords(r);
          },
      .usage = "  connect [--advertised-name NAME]            connect to the watch once it advertises\n"}},
    {"read",
     {.operation = proto::kRead,
      .valueOptions = {"offset"},
      .positionals = 1,
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            // positional[0] is the verb, so the characteristic is at 1. request has compared the
            // number of words with positionals before calling build, which makes the index valid.
            put(body, proto::kCharacteristic, Value(uuidArgument(args.positional[1], "the characteristic", usage)));
            if (auto offset = args.get("offset")) put(body, proto::kOffset, Value(integer(*offset, "--offset", usage)));
          },
      .words =
          [](const Value& r) {
            const Value* v = r.get(proto::kValue);
            // A reply without a value, or with one that is not data, is shown as a read of 0 bytes
            // rather than dereferenced.
            const Data data = v && v->asData() ? *v->asData() : Data{};
            return "read " + std::to_string(data.size()) + " bytes from " + text(r, proto::kCharacteristic) + ": " +
                   platform::hexString(data);
          },
      .usage = "  read CHARACTERISTIC [--offset N]            read one of the watch's characteristics\n"}},
    {"write",
     {.operation = proto::kWrite,
      .positionals = 2,
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            put(body, proto::kCharacteristic, Value(uuidArgument(args.positional[1], "the characteristic", usage)));
            // The second argument is bytes in hexadecimal, not text. hexData gives empty data for
            // anything else and notes the problem, so the request is not sent.
            put(body, proto::kValue, Value(hexData(args.positional[2], "the value", usage)));
          },
      .words = [](const Value& r) { return "wrote " + integerText(r, proto::kSize) + " bytes to " + text(r, proto::kCharacteristic); },
      .usage = "  write CHARACTERISTIC HEX                    write one of the watch's characteristics\n"}},
    {"pair-oob",
     {.operation = proto::kPairOOB,
      .valueOptions = {"oob-key", "advertised-name"},
      .flags = {"oob-from-watch"},
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            // The two sides are equal when both options are given and when neither is, so one
            // comparison refuses both cases: true == true and false == false.
            if (args.has("oob-from-watch") == args.has("oob-key"))
              usage.fail("pair-oob needs exactly one of --oob-from-watch and --oob-key");
            // The key is left out when the flag is absent; false is not sent in its place.
            if (args.has("oob-from-watch")) put(body, proto::kOOBFromWatch, Value(true));
            if (auto key = args.get("oob-key")) put(body, proto::kOOBKey, Value(hexData(*key, "--oob-key", usage)));
            advertisedName(args, body, usage);
          },
      .words = [](const Value&) { return std::string("paired with the watch out of band"); },
      .usage = "  pair-oob (--oob-from-watch | --oob-key HEX) [--advertised-name NAME]\n"
               "                                              pair out of band\n"}},
    {"pair-passkey",
     {.operation = proto::kPairPasskey,
      .valueOptions = {"passkey", "type", "advertised-name"},
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            // Without the option the key is missing from the request, which differs from sending a
            // passkey of 0.
            if (auto passkey = args.get("passkey")) put(body, proto::kPasskey, Value(integer(*passkey, "--passkey", usage)));
            if (auto type = args.get("type")) {
              // Turns the word into the number the request carries, so "--type entry" puts 2 in
              // the body. The map is static and thus built once, on first use.
              static const std::map<std::string, int> types = {{"display", 1}, {"entry", 2}, {"comparison", 4}};
              auto it = types.find(*type);
              // fail returns nothing, so it can be returned from this void callback. Leaving
              // before the advertised name is added loses nothing, because request discards the
              // body once a problem is noted.
              if (it == types.end()) return usage.fail("--type is display, entry or comparison");
              put(body, proto::kPairingType, Value(it->second));
            }
            advertisedName(args, body, usage);
          },
      .words = [](const Value&) { return std::string("paired with the watch by passkey"); },
      .usage = "  pair-passkey [--passkey N] [--type display|entry|comparison] [--advertised-name NAME]\n"
               "                                              pair by passkey; the passkey is shown first\n"}},
    {"drop-link",
     {.operation = proto::kDropLink,
      .words = [](const Value& r) { return std::string(flag(r, proto::kWasConnected) ? "dropped the link" : "there was no link to drop"); },
      .usage = "  drop-link                                   end the phone's links with the watch\n"}},
    {"unpair",
     {.operation = proto::kUnpair,
      .words = [](const Value&) { return std::string("the phone forgot its pairing with the watch"); },
      .usage = "  unpair                                      the phone forgets its pairing\n"}},
    {"out-of-range",
     {.operation = proto::kSetRange,
      .build = [](const Arguments&, Value::Dictionary& body, Usage&) { put(body, proto::kInRange, Value(false)); },
      .words = [](const Value&) { return std::string("the phone is out of range"); },
      .usage = "  out-of-range | in-range [--rssi DBM]        take the phone away or bring it back\n"}},
    {"in-range",
     {.operation = proto::kSetRange,
      .valueOptions = {"rssi"},
      .build =
          [](const Arguments& args, Value::Dictionary& body, Usage& usage) {
            // out-of-range sends the same operation with false here. Its usage line describes both
            // verbs, which is why in-range has no usage text of its own: usageText appends an
            // empty string for it.
            put(body, proto::kInRange, Value(true));
            // The signal strength is optional on the way back; without it the request says only
            // that the phone is in range, and the words below take the strength from the reply.
            if (auto rssi = args.get("rssi")) put(body, proto::kRSSI, Value(integer(*rssi, "--rssi", usage)));
          },
      .words = [](const Value& r) { return "the phone is in range at " + integerText(r, proto::kRSSI) + " dBm"; }}},
    {"status",
     {.operation = proto::kStatus,
      .words = statusWords,
      .usage = "  status                                      the watch's advertising and services, the phones\n"}},
});

}  // namespace
}  // namespace vesk_phone
