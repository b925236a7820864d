#!/usr/bin/env bash
# A client's unpair of a phone paired through the real binary: `vesk-phone companion` pairs
# the phone, `vesk-client unpair --device P1` runs P1's recovery, the phone receives the
# will-unpair request, the erase reaches only the refusing default facility with the
# request's tokens, P1 goes with its record, slot files and local pairing store, and a new
# pairing begins afterwards.
set -euo pipefail
. "$(dirname "$0")/process_helpers.sh"
begin_process_test daemon client phone -- "$@"

with_simulated_peer
run=(--run-dir "$dir/run")

start_and_settle
phone_id=11111111-2222-3333-4444-555555555555
pair_with_companion W "$phone_id"
p1=$(sed -n 's/^paired with \([0-9A-Fa-f-]\{36\}\).*/\1/p' "$dir/pair-W.out" | head -1)
[ -n "$p1" ] || fail "no pairing ID in: $(cat "$dir/pair-W.out")"
[ -e "$dir/state/RecoveryManager-$p1.archive" ] || [ -e "$dir/state/RecoveryManager.archive" ] || fail "no recovery file"
[ -d "$dir/library/DeviceRegistry/$p1" ] || fail "no local pairing store for P1"

out=$("$client" "${run[@]}" --timeout 30 unpair --device "$p1" 2>&1) || fail "unpair refused: $out"
wait_for "grep -q 'Nuking device $p1' '$dir/log'" 600 || fail "P1 was not nuked"
out=$("$phone" "${run[@]}" --timeout 10 received --kind will-unpair --wait 5 2>&1) \
  || fail "the phone received no will-unpair request: $out"
grep -qF 'will-unpair request' <<<"$out" && grep -qF '{"advertisedName":"W"}' <<<"$out" \
  || fail "the will-unpair request does not name the watch: $out"

wait_for "slot_gone $p1" || fail "P1 or its slot files are still there"
erase_refused_with_tokens

new_pairing_begins W2
stop_daemon
echo "ok"
