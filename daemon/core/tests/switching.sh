#!/usr/bin/env bash
# Active-device switching through the real binary: a phone paired by vesk-phone's companion
# mode, then vesk-client's switch verbs. A switch to the active device changes nothing; the
# magic switch is refused with one paired device; an assertion lives as long as the client
# connection that took it; after a switch to no device settling makes the paired phone
# active again and the switch index grows. Then a second phone pairs through the binary:
# it gets a slot of its own and the first phone's stays whole, so switches between the two
# work both ways; unpairing the first phone then removes it with its slot and leaves the
# second.
set -euo pipefail
source "$(dirname "$0")/process_helpers.sh"
begin_process_test daemon client phone -- "$@"

with_simulated_peer
start_and_settle

vc() { "$client" --run-dir "$dir/run" --timeout 10 "$@"; }
switch_index() { vc --json switch --device "$1" | sed -n 's/.*"switchIndex":\([0-9]*\).*/\1/p'; }
switch_calls() { "$phone" --run-dir "$dir/run" --timeout 5 messaging-report | grep -cE '^  switch( |$)' || true; }

# A phone pairs out of band (advertised name, phone identifier, phone name): the client
# asks, the companion answers every step; the new record's pairing ID lands in $paired.
pair_phone() {
  pair_with_companion "$1" "$2" --name "$3"
  paired=$(vc devices | awk -v name="\"$3\"" '$2 == name { print $1 }')
  [ -n "$paired" ] || fail "no record of the paired phone $3: $(vc devices)"
  wait_for "vc devices | grep -q '$paired .* paired  active'" || fail "the phone $3 is not active: $(vc devices)"
}
pair_phone W1 11111111-2222-3333-4444-555555555551 Phone1
p1=$paired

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

# A second phone paired through the binary gets a slot of its own: the first phone's slot is
# saved whole on the way, and the pairing ends with the second phone active.
phone2_id=11111111-2222-3333-4444-555555555552
pair_phone W2 "$phone2_id" Phone2
p2=$paired
[ "$p2" != "$p1" ] || fail "the second phone has no record of its own: $(vc devices)"
vc devices | grep -q "$p1 .*\"Phone1\"  paired$" || fail "the first phone is not paired and inactive: $(vc devices)"
for f in "StateMachine-$p1.archive" "RecoveryManager-$p1.archive"; do
  [ -s "$dir/state/$f" ] || fail "the first phone's $f is gone: $(ls "$dir/state")"
done
ls "$dir/library/DeviceRegistry" | grep -qix "$p1" || fail "the first phone's local pairing store is gone: $(ls -R "$dir/library")"
! grep -q "Triggering obliteration" "$dir/log" || fail "the second pairing set an erase going"

# A switch back finds the first phone's slot whole; a switch to the second phone then makes
# it active through the messaging service and grows the switch index.
out=$(vc --json switch --device "$p1") || fail "switch back to the first phone: $out"
vc devices | grep -q "$p1 .* paired  active" || fail "the first phone is not active again: $(vc devices)"
vc devices | grep -q "$p2 .* paired$" || fail "the second phone is still active: $(vc devices)"
before=$(switch_index "$p1")
out=$(vc --json switch --device "$p2") || fail "switch to the second phone: $out"
to_p2=$(sed -n 's/.*"switchIndex":\([0-9]*\).*/\1/p' <<<"$out")
[ "$to_p2" -gt "$before" ] || fail "the switch index did not grow: $before then $to_p2"
vc devices | grep -q "$p2 .* paired  active" || fail "the second phone is not active: $(vc devices)"
vc devices | grep -q "$p1 .* paired$" || fail "the first phone is still active: $(vc devices)"
# The switch's answer may come before the messaging service's call is on its record.
wait_for "\"\$phone\" --run-dir '$dir/run' --timeout 5 messaging-report | grep -qE '^  switch $phone2_id'" \
  || fail "the messaging service was not asked to switch to the second phone: $("$phone" --run-dir "$dir/run" --timeout 5 messaging-report)"
out=$(vc --json switch --device "$p1") || fail "second switch back to the first phone: $out"
vc devices | grep -q "$p1 .* paired  active" || fail "the first phone is not active after the second switch back: $(vc devices)"
[ -s "$dir/state/RecoveryManager-$p2.archive" ] || fail "the second phone's slot was not saved"
! grep -q "Triggering obliteration" "$dir/log" || fail "a switch set an erase going"

# Unpairing the first phone removes it with its slot files and store; the second phone
# stays paired and settling makes it active.
out=$(vc --timeout 30 unpair --device "$p1" 2>&1) || fail "unpair of the first phone refused: $out"
wait_for "grep -q 'Nuking device $p1' '$dir/log'" 600 || fail "the first phone was not nuked"
first_gone() {
  ! vc devices | grep -qi "$p1" || return 1
  ! ls "$dir/library/DeviceRegistry" | grep -qix "$p1" || return 1
  [ ! -e "$dir/state/StateMachine-$p1.archive" ] && [ ! -e "$dir/state/RecoveryManager-$p1.archive" ]
}
wait_for first_gone || fail "the first phone or its slot files are still there: $(vc devices; ls "$dir/state")"
wait_for "vc devices | grep -q '$p2 .*\"Phone2\"  paired  active'" \
  || fail "the second phone is not paired and active: $(vc devices)"
ls "$dir/library/DeviceRegistry" | grep -qix "$p2" || fail "the second phone's local pairing store went"
[ -s "$dir/state/RecoveryManager-$p2.archive" ] || fail "the second phone's recovery file went"

stop_daemon
echo "ok"
