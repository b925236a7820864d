#!/usr/bin/env bash
# A whole out-of-band pairing through the real binary: `vesk-client pair --oob --name W` on
# the watch's side, `vesk-phone companion --advertised-name W` on the phone's. The pairing
# ends with the device paired and active at status code 2, the machine's file in the paired
# state and the recovery file holding the undo steps of this pairing; a restart keeps it
# paired; no log line of either run holds the OOB key (hex or base64) or a passcode. Once
# paired, pings go both ways, and the phone's answers can be held.
set -euo pipefail
. "$(dirname "$0")/../../../daemon/core/tests/process_helpers.sh"
begin_process_test daemon client phone -- "$@"

with_simulated_peer

# The client's status as JSON, one field at a time.
status_field() {
  "$client" --run-dir "$dir/run" --json status 2>/dev/null | python3 -c '
import json, sys
status = json.load(sys.stdin)
field = sys.argv[1]
if field == "paired":
    active = status["activeDevice"]
    device = status["collection"].get(active, {}) if active else {}
    print(device.get("VKDevicePropertyIsPaired"), device.get("VKDevicePropertyIsActive"))
else:
    print(status[field])' "$1"
}

start_and_settle
phone_id=11111111-2222-3333-4444-555555555555
pair_with_companion W "$phone_id"
# Each step is told as it happens, the last one the watch's word.
for step in "added phone $phone_id" 'heard the watch advertising "W"' "connected to the watch" \
  "paired with the watch out of band" "the messaging link is up" "the watch checks compatibility" \
  "the watch reports paired (state paired, status code 2)"; do
  grep -qF "$step" "$dir/companion-W.out" || fail "companion did not say \"$step\": $(cat "$dir/companion-W.out")"
done
grep -q "^paired with " "$dir/pair-W.out" || fail "the pairing client did not see the pairing end: $(cat "$dir/pair-W.out")"

pairing_id=$(status_field activeDevice)
[ "$(status_field paired)" = "True True" ] || fail "the active device is not paired and active: $(status_field paired)"
[ "$(status_field statusCode)" = 2 ] || fail "status code $(status_field statusCode), not 2"
grep -q "^paired with $pairing_id" "$dir/pair-W.out" || fail "the client paired another device than the active one"

# The machine's file says paired; the recovery file of this pairing holds its undo steps,
# each naming what it undoes.
python3 - "$dir/state" "$pairing_id" "$phone_id" <<'PY' || fail "the state files do not hold the pairing"
import json, sys
state, pairing, phone = sys.argv[1:]
machine = json.load(open(f"{state}/StateMachine.archive"))["root"]["v"]["stateMachineState"]["v"]
assert machine["currentStateName"]["v"] == "paired", machine["currentStateName"]
assert machine["deviceID"]["v"] == pairing, machine["deviceID"]
json.load(open(f"{state}/StateMachine-{pairing}.archive"))
recovery = json.load(open(f"{state}/RecoveryManager-{pairing}.archive"))["root"]["v"]
assert recovery["deviceID"]["v"] == pairing
steps = {}
for step in recovery["recoverySteps"]["v"]:
    steps[step["class"]] = step["v"]
for name, key, value in [("VKRecoveryStepUnpairBluetooth", "deviceID", phone),
                         ("VKRecoveryStepMXRUnpair", "deviceID", phone),
                         ("VKRecoveryStepRemoteUnpair", "advertisedName", "W"),
                         ("VKRecoveryStepDeletePairingStore", "deviceID", pairing)]:
    assert name in steps, f"no {name} in {sorted(steps)}"
    assert steps[name][key]["v"] == value, (name, steps[name])
for name in ["VKRecoveryStepObliterate", "VKRecoveryStepDisableDaemons"]:
    assert name in steps, f"no {name} in {sorted(steps)}"
PY

# The messaging side works both ways once paired: the phone's ping is answered by the
# watch; the watch's ping waits while the phone holds its answers and is answered once the
# phone answers again.
out=$("$phone" --run-dir "$dir/run" --timeout 5 send ping --body '{"pingType":0}' --wait-response 5 2>&1) \
  || fail "the watch did not answer the phone's ping: $out"
grep -q '"responseDate"' <<<"$out" || fail "the watch's ping answer has no date: $out"
"$phone" --run-dir "$dir/run" answer ping --hold >/dev/null || fail "answer --hold"
! "$client" --run-dir "$dir/run" --timeout 1 ping >/dev/null 2>&1 || fail "the watch's ping was answered while held"
# The client gives up after a second; on a loaded machine the watch's request may reach the
# phone only after that, so answer once it is there.
watch_pinged() {
  "$phone" --run-dir "$dir/run" --json received --kind ping 2>/dev/null | python3 -c '
import json, sys
sys.exit(0 if any(not m["isResponse"] for m in json.load(sys.stdin)["messages"]) else 1)'
}
wait_for watch_pinged || fail "the watch's ping did not reach the phone"
out=$("$phone" --run-dir "$dir/run" answer ping --body '{"payload":"00"}' 2>&1) || fail "answer --body: $out"
grep -q "(1 waiting answered)" <<<"$out" || fail "the held ping was not answered: $out"
"$client" --run-dir "$dir/run" --timeout 5 ping >/dev/null 2>&1 || fail "the watch's ping was not answered"

# A restart keeps it paired and active.
stop_daemon
start_and_settle
[ "$(status_field activeDevice)" = "$pairing_id" ] || fail "after a restart the active device is $(status_field activeDevice)"
[ "$(status_field paired)" = "True True" ] || fail "after a restart the device is not paired and active"
[ "$(status_field statusCode)" = 2 ] || fail "after a restart status code $(status_field statusCode), not 2"
stop_daemon

# The key the watch handed out never reached the log, nor did any passcode.
[ -s "$dir/oob-key-W" ] || fail "the pairing client got no OOB key"
key_hex=$(od -An -tx1 "$dir/oob-key-W" | tr -d ' \n')
key_base64=$(base64 -w0 "$dir/oob-key-W")
! grep -qiF "$key_hex" "$dir/log" || fail "the OOB key is in the log (hex)"
! grep -qF "$key_base64" "$dir/log" || fail "the OOB key is in the log (base64)"
! grep -iE "pass(code|key)[^a-z0-9]{0,3}[0-9]{4,}" "$dir/log" || fail "a passcode is in the log"
echo "ok"
