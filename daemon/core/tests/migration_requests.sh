#!/usr/bin/env bash
# The clients' migration requests through the real binary, on a watch paired with no phone:
# consent and refusal reach the migrator with their log lines, the passcode begin takes its
# passcode from a file and never logs it, the phone name is answered, and a challenge write
# is logged by length only.
set -euo pipefail
source "$(dirname "$0")/process_helpers.sh"
begin_process_test daemon client -- "$@"

root_for_pairing_client
start_and_settle
# The key bag of the host reports an unlock since boot, so the migrator is made at launch.
grep -q "firstUnlockQueue: Migration initialized" "$dir/log" || fail "no migrator made at launch"

device=11111111-0000-0000-0000-000000000000
c() { "$client" --run-dir "$dir/run" --timeout 5 "$@"; }

out=$(c migration consent --device "$device" 2>&1) || fail "consent: $out"
wait_for "grep -q 'qlnSetMigrationConsented: Setting migration consent to YES for device ID $device' '$dir/log'" \
  || fail "the consent did not reach the migrator"
out=$(c migration refuse --device "$device" 2>&1) || fail "refuse: $out"
wait_for "grep -q 'qlnSetMigrationConsented: Setting migration consent to NO for device ID $device' '$dir/log'" \
  || fail "the refusal did not reach the migrator"

printf '918273\n' >"$dir/passcode"
chmod 600 "$dir/passcode"
out=$(c migration begin --device "$device" --passcode-file "$dir/passcode" 2>&1) || fail "begin with passcode: $out"
grep -q "qlnBeginMigrationWithDeviceID: Setting migration consent for device ID $device" "$dir/log" \
  || fail "the passcode begin was not heard"

out=$(c migration phone-name 2>&1) || fail "phone-name: $out"
[ "$out" = "no migration request yet" ] || fail "phone name before any request: $out"

# A challenge that matches no read window is refused; the daemon logs its length only.
challenge=$(printf 'c3%.0s' $(seq 1 40))
if out=$(c migration write --data "$challenge" 2>&1); then fail "a stray challenge was accepted: $out"; fi
wait_for "grep -q 'Call to qlnPutMigrationChallengeCharacteristicWriteData(40 bytes)' '$dir/log'" \
  || fail "the challenge write was not logged by its length"
grep -q "$challenge" "$dir/log" && fail "the challenge reached the log"
grep -q "918273" "$dir/log" && fail "the passcode reached the log"

stop_daemon
echo PASS
