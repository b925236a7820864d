#!/usr/bin/env bash
# One out-of-band pairing through the real binary, driven from outside: vesk-client asks the
# watch to advertise and pair, vesk-phone plays the phone with the watch's current OOB data.
# The Bluetooth pairing completes, the record carries the phone's Bluetooth identifier and
# the pairing's local store, the messaging service recorded "add" and "connect"; with the
# phone's messaging side played verb by verb (its device, the default device, the link, its
# property set) the watch's machine moves on to the compatibility check. No log line holds
# the OOB key.
set -euo pipefail
. "$(dirname "$0")/../../../daemon/core/tests/process_helpers.sh"
begin_process_test daemon client phone -- "$@"
# The pairing client's output goes with the log.
fail() { echo "FAIL: $*"; tail -60 "$dir/log" 2>/dev/null; cat "$dir/pair.out" 2>/dev/null; exit 1; }
# Every wait on this pairing allows 200 polls.
wait_long() { wait_for "$1" 200; }

with_simulated_peer
start_and_settle

phone_id=11111111-2222-3333-4444-555555555555
"$phone" --run-dir "$dir/run" --timeout 5 add-phone --phone "$phone_id" --name Phone >/dev/null \
  || fail "add-phone"

# The pairing client stays connected while the pairing runs; it ends once the watch shows
# a newly paired device, or fails at its bound.
"$client" --run-dir "$dir/run" --timeout 60 pair --oob --name W --oob-key-file "$dir/oob-key" \
  >"$dir/pair.out" 2>&1 &
pairing=$!
wait_long "grep -q 'advertising' '$dir/pair.out' || [ -e '$dir/oob-key' ]" || fail "the pairing did not begin"

out=$("$phone" --run-dir "$dir/run" --timeout 20 pair-oob --advertised-name W --oob-from-watch 2>&1) \
  || fail "the phone's pairing failed: $out"

# The watch asks the messaging service once its Bluetooth side is done, after the phone's
# pairing has answered.
recorded() {
  out=$("$phone" --run-dir "$dir/run" --timeout 5 messaging-report 2>&1) || return 1
  grep -qE "^  add( |$)" <<<"$out" && grep -qE "^  connect( |$)" <<<"$out"
}
wait_long recorded || fail "the messaging service did not record add and connect: $out"

# The record of the pairing carries the phone's Bluetooth identifier.
wait_long "'$client' --run-dir '$dir/run' --json status 2>/dev/null | grep -qi '$phone_id'" \
  || fail "no record carries the phone's Bluetooth identifier: $("$client" --run-dir "$dir/run" --json status 2>&1)"

wait_long "grep -q '_VKDevicePropertyPairingStatusBluetoothPaired = (0) 1' '$dir/log'" \
  || fail "the record was not marked Bluetooth-paired"

# The phone's messaging side: its device with its facts, the default device of every
# service, the link, and the phone's full property set.
messaging() {
  out=$("$phone" --run-dir "$dir/run" --timeout 5 "$@" 2>&1) || fail "vesk-phone $*: $out"
}
messaging add-device --device "$phone_id" \
  --facts '{"name":"Phone","pairingProtocolVersion":7,"minCompatibilityVersion":3,"maxCompatibilityVersion":5,"connected":true,"nearby":true}'
messaging default-device --device "$phone_id"
messaging link up
# A message goes from the device named, and from none the messaging phone lacks.
! "$phone" --run-dir "$dir/run" --timeout 5 send properties --device 99999999-2222-3333-4444-555555555555 \
  --body '{"properties":{}}' 2>"$dir/refused" || fail "a message from an unknown device was sent"
grep -q "no device 99999999-2222-3333-4444-555555555555" "$dir/refused" || fail "not refused in words: $(cat "$dir/refused")"
messaging send properties --device "$phone_id" \
  --body '{"thisIsAllOfThem":true,"properties":{"VKDevicePropertyName":"Phone"}}'
wait_long "grep -q 'Switching from state completeBTMXRPairing to state compatibilityCheckState' '$dir/log'" \
  || fail "the machine did not reach the compatibility check"

# The client received the key the watch handed out, and it never reached the log.
[ -s "$dir/oob-key" ] || fail "the pairing client got no OOB key"
key_hex=$(od -An -tx1 "$dir/oob-key" | tr -d ' \n')
key_base64=$(base64 -w0 "$dir/oob-key")
! grep -qiF "$key_hex" "$dir/log" || fail "the OOB key is in the log (hex)"
! grep -qF "$key_base64" "$dir/log" || fail "the OOB key is in the log (base64)"

kill -9 "$pairing" 2>/dev/null || true
pairing=
stop_daemon
echo "ok"
