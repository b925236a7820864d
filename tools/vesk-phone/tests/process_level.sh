#!/usr/bin/env bash
# The simulated peer through the real binary: without --simulated-peer there is no
# control socket; with it the socket is the daemon user's alone, vesk-phone adds a phone,
# moves it out of range and back, reads the watch's state and the messaging report, a client
# of another user is refused (when run as root), and the socket goes when the daemon stops.
set -euo pipefail
. "$(dirname "$0")/../../../daemon/core/tests/process_helpers.sh"
begin_process_test daemon phone -- "$@"

mkdir -p "$dir/root/etc/vesk"
# The library directory (local pairing stores) by its variable, so nothing lands in the
# watch's own paths.
export VESK_SYSTEM_ROOT="$dir/root" VESK_LIBRARY_DIR="$dir/library"
args=(--state-dir "$dir/state" --prefs-dir "$dir/prefs" --run-dir "$dir/run")
socket="$dir/run/com.orvix.veskregistry.simulatedpeer"
# Runs vesk-phone; its output in $out, its status in $status.
run_phone() {
  status=0
  out=$("$phone" --run-dir "$dir/run" --timeout 5 "$@" 2>&1) || status=$?
}
expect_ok() {
  run_phone "$@"
  [ "$status" -eq 0 ] || fail "vesk-phone $* exited $status: $out"
}
expect_failure() {  # words, then the arguments
  local words=$1
  shift
  run_phone "$@"
  [ "$status" -eq 1 ] || fail "vesk-phone $* exited $status, not 1: $out"
  [[ "$out" == *"$words"* ]] || fail "vesk-phone $* did not say '$words': $out"
}

# --- without the option: no socket, and vesk-phone says so
start_and_settle
[ ! -e "$socket" ] || fail "a control socket without --simulated-peer"
grep -q "Simulated peer" "$dir/log" && fail "the simulated peer appeared without the option"
expect_failure "is veskregistryd running with --simulated-peer" status
stop_daemon

# --- with it: the socket is there, owner-only, and vesk-phone plays the phone
errors_without=$(grep -c 'com.orvix.mxr.error:40 calling MXRLocalPairingGetPairedDevices' "$dir/log" || true)
[ "$errors_without" -gt 0 ] || fail "without the option the messaging service had a phone"
start_and_settle --simulated-peer
[ -S "$socket" ] || fail "no control socket"
[ "$(stat -c '%a %u' "$socket")" = "600 $(id -u)" ] || fail "socket mode/owner $(stat -c '%a %u' "$socket")"

expect_ok add-phone --phone 11111111-2222-3333-4444-555555555555 --name P
[[ "$out" == "added phone 11111111-2222-3333-4444-555555555555 at -50 dBm" ]] || fail "add-phone said: $out"
expect_failure "was added already" add-phone --phone 11111111-2222-3333-4444-555555555555

expect_ok status
[[ "$out" == *"watch: Bluetooth powered on, not advertising"* ]] || fail "status said: $out"
[[ "$out" == *"phone 11111111-2222-3333-4444-555555555555: -50 dBm, in range, not connected, not paired"* ]] \
  || fail "status said: $out"

# Nothing has asked the watch to pair, so it does not advertise: the scan hears nothing.
expect_failure "the watch is not advertising" scan --wait 0.5
expect_failure "the phone is not paired with the watch" unpair

expect_ok out-of-range
expect_failure "out of range" scan
expect_ok in-range
[[ "$out" == "the phone is in range at -50 dBm" ]] || fail "in-range said: $out"

# The daemon's purge at start asked the messaging phone for its paired devices, so the
# phone exists from the start (without the option that query fails with error 40).
expect_ok messaging-report
[[ "$out" == *"local-pairing calls:"*"  list"* ]] || fail "messaging report said: $out"
[[ "$out" == *"locally paired: none"* ]] || fail "messaging report said: $out"
[ "$(grep -c 'com.orvix.mxr.error:40 calling MXRLocalPairingGetPairedDevices' "$dir/log")" -eq "$errors_without" ] \
  || fail "the messaging phone was missing at start"
expect_ok --json messaging-report
[[ "$out" == \{*'"calls":'*'"locallyPaired":[]'*'"received":'* ]] || fail "messaging report JSON: $out"

# A peer of another user is refused on its kernel credentials, even with the directory and
# the socket opened up (only root can run a client as another user; elsewhere the in-process
# test covers it).
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  chmod 0711 "$dir" "$dir/run"
  chmod 0666 "$socket"
  cp "$phone" "$dir/vesk-phone-as-nobody"
  chmod 0755 "$dir/vesk-phone-as-nobody"
  status=0
  setpriv --reuid=65534 --regid=65534 --clear-groups "$dir/vesk-phone-as-nobody" --run-dir "$dir/run" \
    --timeout 2 add-phone >/dev/null 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "a client of another user exited $status"
  wait_for "grep -q 'Simulated peer: refusing a client (pid [0-9]*, uid 65534)' '$dir/log'" \
    || fail "the daemon did not refuse the client of another user"
  chmod 0600 "$socket"
  chmod 0700 "$dir/run" "$dir"
  expect_ok status
  [ "$(grep -c '^phone ' <<<"$out")" -eq 1 ] || fail "the refused client added a phone: $out"
else
  echo "not root: the refusal of another user is left to the in-process test"
fi

run_phone dance
[ "$status" -eq 2 ] || fail "an unknown verb exited $status: $out"
run_phone pair-oob
[ "$status" -eq 2 ] || fail "pair-oob without a key exited $status: $out"

stop_daemon
[ ! -e "$socket" ] || fail "the socket outlived the daemon"
echo "ok"
