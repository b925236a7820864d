#pragma once

// What the simulated peer's control socket speaks: requests of the ipc layer (an operation
// name and a dictionary body) and dictionary replies. A reply that holds kErrorKey (an
// error value, domain kErrorDomain) is a refusal or a failure; any other reply is the
// operation's result. Shared by the daemon's bridge and tools/vesk-phone.

#include <cstdint>

namespace VKSimulatedPeerProtocol {

// The socket, in the run directory.
inline constexpr const char* kServiceName = "com.orvix.veskregistry.simulatedpeer";

inline constexpr const char* kErrorDomain = "com.orvix.veskregistry.simulatedpeer";
namespace ErrorCode {
inline constexpr int64_t kBadRequest = 1;        // a missing or ill-typed argument
inline constexpr int64_t kNoSuchPhone = 2;       // none added, not that one, or several to choose from
inline constexpr int64_t kWatchNotHeard = 3;     // the watch did not advertise (with that name) in time
inline constexpr int64_t kBluetoothFailed = 4;   // the air refused; the radio's error is the description
inline constexpr int64_t kTimedOut = 5;          // the operation did not end within its timeout
inline constexpr int64_t kNoOOBData = 6;         // the watch has made no out-of-band data yet
inline constexpr int64_t kNotPaired = 7;
inline constexpr int64_t kNoSuchDevice = 8;      // the messaging phone has no such device
}  // namespace ErrorCode

// Operations.
inline constexpr const char* kAddPhone = "addPhone";
inline constexpr const char* kScan = "scan";
inline constexpr const char* kConnect = "connect";
inline constexpr const char* kRead = "read";
inline constexpr const char* kWrite = "write";
inline constexpr const char* kPairOOB = "pairOOB";
inline constexpr const char* kPairPasskey = "pairPasskey";
inline constexpr const char* kDropLink = "dropLink";
inline constexpr const char* kUnpair = "unpair";
inline constexpr const char* kSetRange = "setRange";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kMessagingReport = "messagingReport";
// The messaging side. A device of the messaging phone is named by kDevice (its Bluetooth
// UUID); without it, the one Bluetooth phone added is meant.
inline constexpr const char* kAddDevice = "addDevice";            // kFacts; also one account
inline constexpr const char* kUpdateDevice = "updateDevice";      // kFacts, only the keys given
inline constexpr const char* kSetDefaultDevice = "setDefaultDevice";  // kNone: no default device
inline constexpr const char* kSetLink = "setLink";                // kUp
// Any message of the phone's endpoints: kService, kType, kIsResponse, kData and, for a
// response, kAnswering (the identifier of the watch's message it answers).
inline constexpr const char* kSendMessage = "sendMessage";
// What the watch sent from index kSince on (kService and kType narrow it); with kWait, waits
// up to that many seconds for a first one. Reply: kMessages, each with kIndex.
inline constexpr const char* kWatchMessages = "watchMessages";
// How the phone answers the watch's requests of kService and kType: with kData at once
// (those waiting included), or, with kHold, not until told (kData again, or sendMessage).
inline constexpr const char* kSetAnswer = "setAnswer";
// The watch's pairing state (kState, kStatusCode); with kUntilState or kUntilStatusCode,
// once the watch reaches it, within the request's timeout.
inline constexpr const char* kWatchState = "watchState";

// Request keys. Every operation on a phone takes kPhone (a UUID, or its string form);
// without it the one phone added is meant.
inline constexpr const char* kPhone = "phone";
inline constexpr const char* kTimeout = "timeout";                // seconds the operation may take
inline constexpr const char* kRSSI = "rssi";                      // dBm
inline constexpr const char* kName = "name";                      // the phone's own name
inline constexpr const char* kAdvertisedName = "advertisedName";  // the watch's local name to wait for
inline constexpr const char* kWait = "wait";                      // seconds a scan keeps listening
inline constexpr const char* kCharacteristic = "characteristic";  // UUID
inline constexpr const char* kOffset = "offset";
inline constexpr const char* kValue = "value";                    // data
inline constexpr const char* kOOBFromWatch = "oobFromWatch";      // bool
inline constexpr const char* kOOBKey = "oobKey";                  // data
inline constexpr const char* kPasskey = "passkey";                // 0-999999
inline constexpr const char* kPairingType = "pairingType";        // 1, 2 or 4
inline constexpr const char* kInRange = "inRange";                // bool
// The facts of a messaging device: strings "name", "productName", "productVersion",
// "productBuildVersion", "modelIdentifier", "deviceColor", "enclosureColor", "uniqueID",
// "uniqueIDOverride", "destinationIdentifier"; whole numbers "pairingProtocolVersion",
// "minCompatibilityVersion", "maxCompatibilityVersion"; flags "nearby", "connected",
// "locallyPresent", "isAccountSecurityTrusted".
inline constexpr const char* kFacts = "facts";
inline constexpr const char* kNone = "none";            // bool
inline constexpr const char* kUp = "up";                // bool
inline constexpr const char* kData = "data";            // data
inline constexpr const char* kAnswering = "answering";  // string
inline constexpr const char* kSince = "since";          // index, from 0
inline constexpr const char* kHold = "hold";            // bool
inline constexpr const char* kUntilState = "untilState";
inline constexpr const char* kUntilStatusCode = "untilStatusCode";


// The watch's own facilities a migration calls, scripted. Each ends at once.
// The paired-sync session: kState "idle" or "syncing", kActivities (the active sync
// activities' labels), kReunion (a reunion sync rather than the first).
inline constexpr const char* kSetPairedSync = "setPairedSync";
// The user at the passcode prompt, now or at the next one shown: kAnswer "passcode" (with
// kPasscode, data), "cancel", "alphanumeric", or "hold" (no answer: the prompt stays up).
inline constexpr const char* kSetPasscodeAnswer = "setPasscodeAnswer";
// Paired unlock: kEnabled (whether it reports itself enabled), kEnableFailure (a description:
// enabling fails with it; empty: enabling succeeds), kHold (true holds its answers, false
// sends the held ones).
inline constexpr const char* kSetPairedUnlock = "setPairedUnlock";
// What the watch asked of the three: kPairedSync, kPasscodePrompt, kPairedUnlock.
inline constexpr const char* kScriptingReport = "scriptingReport";
inline constexpr const char* kActivities = "activities";
inline constexpr const char* kReunion = "reunion";
inline constexpr const char* kAnswer = "answer";
inline constexpr const char* kPasscode = "passcode";
inline constexpr const char* kEnabled = "enabled";
inline constexpr const char* kEnableFailure = "enableFailure";
inline constexpr const char* kPairedSync = "pairedSync";
inline constexpr const char* kPasscodePrompt = "passcodePrompt";
inline constexpr const char* kPairedUnlock = "pairedUnlock";
inline constexpr const char* kObservers = "observers";
inline constexpr const char* kShowCalls = "showCalls";
inline constexpr const char* kCancelCalls = "cancelCalls";
inline constexpr const char* kShown = "shown";
inline constexpr const char* kDismissable = "dismissable";
inline constexpr const char* kAnswerPending = "answerPending";
inline constexpr const char* kRequests = "requests";
inline constexpr const char* kHasKey = "hasKey";
inline constexpr const char* kPasscodeLength = "passcodeLength";

// Reply keys (besides the request keys they echo).
inline constexpr const char* kErrorKey = "error";
inline constexpr const char* kLocalName = "localName";
inline constexpr const char* kServiceUUIDs = "serviceUUIDs";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kWasConnected = "wasConnected";
inline constexpr const char* kPaired = "paired";
inline constexpr const char* kLastPairing = "lastPairing";  // "succeeded" or "failed"
inline constexpr const char* kWatch = "watch";
inline constexpr const char* kAdvertising = "advertising";
inline constexpr const char* kPowerState = "powerState";
inline constexpr const char* kServices = "services";
inline constexpr const char* kCharacteristics = "characteristics";
inline constexpr const char* kUUID = "uuid";
inline constexpr const char* kProperties = "properties";
inline constexpr const char* kPermissions = "permissions";
inline constexpr const char* kPhones = "phones";
inline constexpr const char* kCalls = "calls";
inline constexpr const char* kOperation = "operation";
inline constexpr const char* kDevice = "device";
inline constexpr const char* kTrafficClasses = "trafficClasses";
inline constexpr const char* kSyncServices = "syncServices";
inline constexpr const char* kTimeoutSeconds = "timeoutSeconds";
inline constexpr const char* kLocallyPaired = "locallyPaired";
inline constexpr const char* kReceived = "received";
inline constexpr const char* kService = "service";
inline constexpr const char* kType = "type";
inline constexpr const char* kIsResponse = "isResponse";
inline constexpr const char* kIdentifier = "identifier";
inline constexpr const char* kSize = "size";
inline constexpr const char* kMessages = "messages";
inline constexpr const char* kIndex = "index";
inline constexpr const char* kState = "state";
inline constexpr const char* kStatusCode = "statusCode";
inline constexpr const char* kDefaultDevice = "defaultDevice";
inline constexpr const char* kDevices = "devices";
inline constexpr const char* kLinkUp = "linkUp";

// Notice sent on the requesting connection before a passkey pairing's answer: the passkey
// the phone shows (body: kPasskey), so the user can type it on the watch's side meanwhile.
inline constexpr const char* kPasskeyNotice = "passkey";

// Bounds of a request's timeout, seconds.
inline constexpr double kDefaultTimeout = 10;
inline constexpr double kMaximumTimeout = 600;

}  // namespace VKSimulatedPeerProtocol
