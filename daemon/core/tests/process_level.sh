#!/usr/bin/env bash
# Runs the daemon as a user would, on fresh directories: it settles, serves an entitled
# terms client (and only that one), keeps serving after SIGTERM, stops with status 0 on
# SIGINT, a second start finds the registry the first one left, and a paired slot with
# undo steps survives a start whole.
set -euo pipefail
source "$(dirname "$0")/process_helpers.sh"
begin_process_test daemon client -- "$@"

make_system_root <<TABLE
$(entitled "$client" com.orvix.veskregistry.termsacknowledgementregistry)
TABLE
cp "$client" "$dir/intruder"
args+=(--library-dir "$dir/library")

# --- first start: the chain in order, settled, the marker gone only after settling
start_and_settle
wait_for "[ ! -e '$dir/state/KeepAlive' ]" || fail "KeepAlive marker left after settling"
# The HTTP library is loaded for the first request only; a settled daemon has sent none.
! grep -q libcurl "/proc/$pid/maps" || fail "the HTTP library was loaded at start"
# So are the crypto and TLS libraries, at their first call: a settled daemon has made no key.
! grep -qE "libcrypto|libssl" "/proc/$pid/maps" || fail "the crypto libraries were loaded at start"
previous=0
for line in "[VKRegistryDaemon init]" "initBluetoothWithBlock(block)" "qlnStartListener" \
            "onLaunchContinueUntilIdle: Loading current state machine and recovery manager" \
            "onLaunchContinueUntilIdle: State machine loaded" "onIdleSettleState" \
            "onIdleSettleStateAfterDeterminingIfWeAreSyncing: Collection is NOT paired" "$settled_line"; do
  at=$(grep -nF -- "$line" "$dir/log" | head -1 | cut -d: -f1)
  [ -n "$at" ] || fail "no line: $line"
  [ "$at" -gt "$previous" ] || fail "out of order: $line"
  previous=$at
done
grep -q '"currentStateName":{"t":"str","v":"unpaired"}' "$dir/state/StateMachine.archive" || fail "state machine not saved in unpaired"

# --- terms: the socket in the run directory; the entitled client is heard, another is not
[ -S "$dir/run/com.orvix.veskregistry.termsacknowledgementregistry" ] || fail "no terms socket"
out=$("$client" "${args[@]}" add W0001) || fail "entitled client not heard: $out"
[ "$out" = "reply: ok" ] || fail "entitled add refused: $out"
[ -s "$dir/state/termsEventLog" ] || fail "event not written"
if out=$("$dir/intruder" "${args[@]}" add W0001); then fail "client without the entitlement heard: $out"; fi

# --- SIGTERM: dismisses what is shown, the process keeps serving
kill -TERM "$pid"
wait_for "grep -q 'Received signal 15' '$dir/log'" || fail "SIGTERM not taken"
kill -0 "$pid" 2>/dev/null || fail "SIGTERM stopped the process"
out=$("$client" "${args[@]}" add W0001) || fail "not serving after SIGTERM: $out"

# --- SIGINT
stop_daemon
grep -q "veskregistryd stopped" "$dir/log" || fail "no stop line"

# --- second start: the same registry and terms log
: >"$dir/log"
start_and_settle
grep -q "Creating new VKTermsEventCollection" "$dir/log" && fail "second start lost the terms log"
out=$("$client" "${args[@]}" add W0001) || fail "second start not serving: $out"
stop_daemon

# --- third start: an active slot saved paired, whose recovery file holds undo steps,
# loads whole: nothing is set aside, cleared or emptied
cat >"$dir/state/StateMachine.archive" <<'SLOT'
{"archive":"vesk.keyed-archive","root":{"class":"VKStateMachine","t":"obj","v":{"stateMachineState":{"class":"VKStateMachineState","t":"obj","v":{"currentStateName":{"t":"str","v":"paired"},"deviceID":{"t":"uuid","v":"11111111-0000-0000-0000-000000000000"},"pairingClientProcessMonitoringDisabled":{"t":"bool","v":false},"pairingReport":{"class":"VKPairingReport","t":"obj","v":{"grumdReportString":{"t":"str","v":"pairSuccess"},"incorrectPINcount":{"t":"i32","v":0},"isAutomated":{"t":"bool","v":false},"lossOfMXRConnectivity":{"t":"i64","v":-1},"originalError":{"t":"null"},"pairingType":{"t":"i32","v":1},"reason":{"t":"i32","v":0},"shouldFilePairingReport":{"t":"bool","v":true},"submitted":{"t":"bool","v":false},"subreason":{"t":"i32","v":0},"wobbetMaxPairingVersion":{"t":"i32","v":0}}},"pairingVersionMismatched":{"t":"bool","v":false},"remotePairingVersion":{"t":"i32","v":0},"wobbetCompatibilityState":{"t":"i32","v":0}}}}},"version":1}
SLOT
cat >"$dir/state/RecoveryManager.archive" <<'SLOT'
{"archive":"vesk.keyed-archive","root":{"class":"VKRecoveryManager","t":"obj","v":{"deviceID":{"t":"uuid","v":"11111111-0000-0000-0000-000000000000"},"isRecovering":{"t":"bool","v":false},"recoverySteps":{"t":"array","v":[{"class":"VKRecoveryStepResetNVRAM","t":"obj","v":{}},{"class":"VKRecoveryStepUnpairBluetooth","t":"obj","v":{"deviceID":{"t":"uuid","v":"AAAAAAAA-0000-0000-0000-000000000000"}}},{"class":"VKRecoveryStepDeletePairingStore","t":"obj","v":{"deviceID":{"t":"uuid","v":"11111111-0000-0000-0000-000000000000"}}}]}}},"version":1}
SLOT
: >"$dir/log"
start_and_settle
stop_daemon
grep -q "clearActiveSlotWithCompletion" "$dir/log" && fail "the paired slot was cleared"
ls "$dir/state" | grep -q damaged && fail "a slot file was set aside"
grep -q '"currentStateName":{"t":"str","v":"paired"}' "$dir/state/StateMachine.archive" || fail "slot no longer paired"
for step in VKRecoveryStepResetNVRAM VKRecoveryStepUnpairBluetooth VKRecoveryStepDeletePairingStore; do
  grep -qF "\"class\":\"$step\"" "$dir/state/RecoveryManager.archive" || fail "undo step $step lost"
done
echo "veskregistryd: settled, served, survived SIGTERM, stopped on SIGINT, restarted, kept a paired slot"
