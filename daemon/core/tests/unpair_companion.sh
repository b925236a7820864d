#!/usr/bin/env bash
# A client's unpair of a phone paired through the real binary: `vesk-phone companion` pairs
# the phone, `vesk-client unpair --device P1` runs P1's recovery, the phone receives the
# will-unpair request, the erase reaches only the refusing default facility with the
# request's tokens, P1 goes with its record, slot files and local pairing store, and a new
# pairing begins afterwards.
set -euo pipefail
daemon=$1
client=$(readlink -f "$2")
phone=$(readlink -f "$3")
dir=$(mktemp -d)
pid=
pairing=
trap '[ -n "$pairing" ] && kill -9 "$pairing" 2>/dev/null; [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
. "$(dirname "$0")/process_helpers.sh"

with_simulated_peer
run=(--run-dir "$dir/run")

start_daemon
wait_for "grep -q '$settled_line' '$dir/log'" || fail "did not settle"
phone_id=11111111-2222-3333-4444-555555555555
"$client" "${run[@]}" --timeout 60 pair --oob --name W >"$dir/pair.out" 2>&1 &
pairing=$!
"$phone" "${run[@]}" --timeout 30 --phone "$phone_id" companion --advertised-name W >"$dir/companion.out" 2>&1 \
  || fail "companion failed: $(cat "$dir/companion.out")"
wait_for "! kill -0 $pairing 2>/dev/null" || fail "the pairing client did not end"
wait "$pairing" || fail "the pairing failed: $(cat "$dir/pair.out")"
pairing=
p1=$(sed -n 's/^paired with \([0-9A-Fa-f-]\{36\}\).*/\1/p' "$dir/pair.out" | head -1)
[ -n "$p1" ] || fail "no pairing ID in: $(cat "$dir/pair.out")"
[ -e "$dir/state/RecoveryManager-$p1.archive" ] || [ -e "$dir/state/RecoveryManager.archive" ] || fail "no recovery file"
[ -d "$dir/library/DeviceRegistry/$p1" ] || fail "no local pairing store for P1"

out=$("$client" "${run[@]}" --timeout 30 unpair --device "$p1" 2>&1) || fail "unpair refused: $out"
wait_for "grep -q 'Nuking device $p1' '$dir/log'" 600 || fail "P1 was not nuked"
out=$("$phone" "${run[@]}" --timeout 10 received --kind will-unpair --wait 5 2>&1) \
  || fail "the phone received no will-unpair request: $out"
grep -qF 'will-unpair request' <<<"$out" && grep -qF '{"advertisedName":"W"}' <<<"$out" \
  || fail "the will-unpair request does not name the watch: $out"

gone() {
  ! "$client" "${run[@]}" --json devices 2>/dev/null | grep -qi "$p1" || return 1
  [ ! -e "$dir/library/DeviceRegistry/$p1" ] || return 1
  [ ! -e "$dir/state/StateMachine-$p1.archive" ] && [ ! -e "$dir/state/RecoveryManager-$p1.archive" ] || return 1
  ! grep -qi "$p1" "$dir/state/StateMachine.archive" 2>/dev/null
}
wait_for gone || fail "P1 or its slot files are still there"
grep -qF "unpairAPI/$client/nukeESim/" "$dir/log" || fail "the erase lacks the request's tokens"
grep -q "VKRecovery: Obliteration failure" "$dir/log" || fail "the erase was not refused by the default facility"

"$client" "${run[@]}" --timeout 20 pair --oob --name W2 >"$dir/pair2.out" 2>&1 &
pairing=$!
wait_for "grep -q 'pairing began' '$dir/pair2.out'" || fail "no new pairing began: $(cat "$dir/pair2.out")"
kill -9 "$pairing" 2>/dev/null || true
wait "$pairing" 2>/dev/null || true
pairing=
stop_daemon
echo "ok"
