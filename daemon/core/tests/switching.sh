#!/usr/bin/env bash
# Active-device switching through the real binary: a phone paired by vesk-phone's companion
# mode, then vesk-client's switch verbs. A switch to the active device changes nothing; the
# magic switch is refused with one paired device; an assertion lives as long as the client
# connection that took it; after a switch to no device settling makes the paired phone
# active again and the switch index grows. Then a second paired phone is laid down on disk
# (a second pairing through the binary would start on the first phone's slot) and the
# daemon restarted: a switch to it makes it active through the messaging service, and a
# switch back finds the first phone's slot whole.
set -euo pipefail
daemon=$1
client=$(readlink -f "$2")
phone=$(readlink -f "$3")
seed=$(readlink -f "$4")
dir=$(mktemp -d)
pid=
pairing=
trap '[ -n "$pairing" ] && kill -9 "$pairing" 2>/dev/null; [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
source "$(dirname "$0")/process_helpers.sh"

make_system_root <<EOF
$(entitled "$client" com.orvix.vesk.veskregistry com.orvix.vesk.veskregistry.pairunpairobliterate)
EOF
export VESK_LIBRARY_DIR="$dir/library"
"$daemon" "${args[@]}" --simulated-peer >>"$dir/log" 2>&1 &
pid=$!
wait_for "grep -q '$settled_line' '$dir/log'" || fail "did not settle"

vc() { "$client" --run-dir "$dir/run" --timeout 10 "$@"; }
switch_index() { vc --json switch --device "$1" | sed -n 's/.*"switchIndex":\([0-9]*\).*/\1/p'; }
switch_calls() { "$phone" --run-dir "$dir/run" --timeout 5 messaging-report | grep -cE '^  switch( |$)' || true; }

# The phone pairs out of band: the client asks, the companion answers every step.
phone_id=11111111-2222-3333-4444-555555555551
vc --timeout 60 pair --oob --name W1 --oob-key-file "$dir/oob-key" >"$dir/pair.out" 2>&1 &
pairing=$!
"$phone" --run-dir "$dir/run" --timeout 30 --phone "$phone_id" companion --advertised-name W1 --name Phone1 \
  >"$dir/companion.out" 2>&1 || fail "companion: $(cat "$dir/companion.out")"
wait "$pairing" || fail "pair: $(cat "$dir/pair.out")"
pairing=
p1=$(vc devices | awk '/"Phone1"/ { print $1 }')
[ -n "$p1" ] || fail "no record of the paired phone: $(vc devices)"
wait_for "vc devices | grep -q '$p1 .* paired  active'" || fail "the phone is not active: $(vc devices)"

# The active, loaded device: answered at once, the messaging service not asked.
calls=$(switch_calls)
index=$(switch_index "$p1") || fail "switch to the active device"
[ -n "$index" ] || fail "no switch index in the answer"
[ "$(switch_calls)" = "$calls" ] || fail "a switch to the active device asked the messaging service"

# The magic switch needs two paired devices.
out=$(vc switch --magic --device "$p1" 2>&1) && fail "the magic switch was not refused: $out"
grep -q "code 39" <<<"$out" || fail "the magic switch was not refused with 39: $out"
grep -q "Denying MagicSwitch for reason: (" "$dir/log" || fail "no denial reason in the log"

# An assertion belongs to its connection: taken, shown to its holder, gone with the client.
out=$(vc switch --assertion --device "$p1") || fail "switch with an assertion: $out"
assertion=$(sed -n 's/.*assertion \([^ ]*\) (held until this command ends).*/\1/p' <<<"$out")
[ -n "$assertion" ] || fail "no assertion identifier: $out"
wait_for "grep -qF 'Switch assertion $assertion released' '$dir/log'" || fail "the assertion outlived its client"
vc assertions | grep -q "active device none" || fail "an assertion is still held: $(vc assertions)"

# No device: the phone goes inactive; settling then makes it active again, one more switch
# to a device in the registry's history.
out=$(vc switch --no-device) || fail "switch to no device: $out"
wait_for "vc devices | grep -q '$p1 .* paired  active'" || fail "settling did not make the phone active again"
later=$(switch_index "$p1")
[ "$later" -gt "$index" ] || fail "the switch index did not grow: $index then $later"

# Two phones: the second rests on disk as a paired slot.
stop_daemon
p2=22222222-3333-4444-5555-666666666662
p2_bluetooth=22222222-2222-3333-4444-555555555552
"$seed" "${args[@]}" --library-dir "$dir/library" "$p2" "$p2_bluetooth" Phone2 >/dev/null || fail "seeding the second phone"
"$daemon" "${args[@]}" --simulated-peer >>"$dir/log2" 2>&1 &
pid=$!
wait_for "grep -q '$settled_line' '$dir/log2'" || fail "did not settle after the restart: $(tail -40 "$dir/log2")"
vc devices | grep -q "$p1 .* paired  active" || fail "the first phone is not active after the restart: $(vc devices)"
vc devices | grep -q "$p2 .*\"Phone2\"  paired$" || fail "the second phone is not paired and inactive: $(vc devices)"

before=$(switch_index "$p1")
out=$(vc --json switch --device "$p2") || fail "switch to the second phone: $out"
to_p2=$(sed -n 's/.*"switchIndex":\([0-9]*\).*/\1/p' <<<"$out")
[ "$to_p2" -gt "$before" ] || fail "the switch index did not grow: $before then $to_p2"
vc devices | grep -q "$p2 .* paired  active" || fail "the second phone is not active: $(vc devices)"
vc devices | grep -q "$p1 .* paired$" || fail "the first phone is still active: $(vc devices)"
"$phone" --run-dir "$dir/run" --timeout 5 messaging-report | grep -qE "^  switch $p2_bluetooth" \
  || fail "the messaging service was not asked to switch to the second phone"

out=$(vc --json switch --device "$p1") || fail "switch back to the first phone: $out"
vc devices | grep -q "$p1 .* paired  active" || fail "the first phone is not active again: $(vc devices)"
[ -e "$dir/state/RecoveryManager-$p2.archive" ] || fail "the second phone's slot was not saved"
! grep -q "Triggering obliteration" "$dir/log2" || fail "the restarted daemon set an erase going"

stop_daemon
echo "ok"
