#!/usr/bin/env bash
# A migration whose passcode comes from the watch's passcode prompt, answered by the user as
# vesk-phone scripts it (consent is given without a passcode), with paired unlock on, and the first paired sync scripted to run through the saga
# and finish after it. The saga
# completes; the report shows what the watch asked; no passcode reaches the log. A second
# run has the user cancel the prompt: the saga rolls back and the old phone stays paired.
set -euo pipefail
source "$(dirname "$0")/process_helpers.sh"
source "$(dirname "$0")/migration_helpers.sh"
begin_migration_test "$@"

# Consent without a passcode: the saga's first step asks the user at the prompt.
give_consent() {
  C migration consent --device "$pairing_id" >/dev/null || fail "consent"
}
report() { P --json scripting-report; }
report_field() {
  python3 -c 'import json,sys; d=json.loads(sys.argv[1])
for k in sys.argv[2].split("."): d=len(d) if k=="length" else d[int(k)] if isinstance(d,list) else d[k]
print(d)' "$1" "$2"
}

# --- the prompt answered, paired unlock re-enabled, the sync scripted ---
start_migration_daemon
wait_for "grep -q '$settled_line' '$dir/log'" || fail "did not settle"
pair_old_phone_and_push_key
printf '246813\n' >"$dir/prompt-passcode"
chmod 600 "$dir/prompt-passcode"
# A passcode only ever comes from a readable file.
for bad in "passcode" "passcode --passcode-file $dir/missing" "cancel --passcode-file $dir/prompt-passcode" "later"; do
  # shellcheck disable=SC2086
  if out=$(P passcode-answer $bad 2>&1); then fail "passcode-answer $bad was taken: $out"; fi
done
r=$(report) || fail "report: $r"
[ "$(report_field "$r" passcodePrompt.answerPending)" = False ] || fail "a refused answer was kept: $r"
out=$(P passcode-answer passcode --passcode-file "$dir/prompt-passcode" 2>&1) || fail "passcode answer: $out"
grep -q "next passcode prompt will be answered: a passcode of 6 characters" <<<"$out" || fail "passcode answer: $out"
out=$(P paired-unlock --enabled yes --enable-succeeds 2>&1) || fail "paired unlock: $out"
# The first sync with the new phone runs while the saga goes on and ends after it.
out=$(P paired-sync syncing --activities initial-apps 2>&1) || fail "paired sync start: $out"
wait_for "grep -q 'DovraSyncNotifier: syncIsActive=YES reunionSync=NO' '$dir/log'" || fail "the daemon did not see the sync"
migrate_to_new_phone

wait_for "grep -q 'Saga transaction completed execution without errors.' '$dir/log'" || fail "the saga did not complete"
seen=$(grep -c 'DovraSyncNotifier: syncIsActive=NO' "$dir/log")
P paired-sync idle >/dev/null || fail "paired sync finish"
wait_for "[ \$(grep -c 'DovraSyncNotifier: syncIsActive=NO' '$dir/log') -gt $seen ]" || fail "the daemon did not see the sync end"
entries=$(grep -c "Starting saga entry" "$dir/log")
[ "$entries" -eq 21 ] || fail "the saga ran $entries entries"
wait "$writer" || fail "the challenge write was not confirmed: $(cat "$dir/write.out")"
writer=

status=$(C --json status)
[ "$(json_field "$status" statusCode)" = 2 ] || fail "status code after the migration: $status"
[ "$(active_bluetooth_id "$status")" = "$new_phone" ] || fail "the record does not carry the new phone: $status"
[ ! -e "$dir/state/MigrationRoutingSlip.archive" ] || fail "the slip file is left"
grep -q "EPSagaTransactionGetPasscode: the user entered a passcode" "$dir/log" || fail "no passcode came from the prompt"

r=$(report) || fail "report: $r"
[ "$(report_field "$r" passcodePrompt.showCalls)" = 1 ] || fail "the prompt was not shown once: $r"
[ "$(report_field "$r" passcodePrompt.dismissable)" = True ] || fail "the prompt was not dismissable: $r"
[ "$(report_field "$r" pairedUnlock.requests.0.operation)" = isEnabled ] || fail "paired unlock was not asked: $r"
grep -q "askForPasscode({ shouldReenablePairedUnlock = EPSagaOperandNumber: 1; })" "$dir/log" \
  || fail "the saga did not learn that paired unlock was on"
# Re-enabling waits for a paired or configure state of the machine; when it asks, it asks with
# the prompt's passcode.
if [ "$(report_field "$r" pairedUnlock.requests.length)" -gt 1 ]; then
  [ "$(report_field "$r" pairedUnlock.requests.1.operation)" = enable ] || fail "not an enable: $r"
  [ "$(report_field "$r" pairedUnlock.requests.1.passcodeLength)" = 6 ] || fail "not the prompt's passcode: $r"
fi
grep -q 246813 <<<"$r" && fail "the report holds the passcode"
for secret in 246813 "$challenge" "$oob_key"; do
  grep -qi -- "$secret" "$dir/log" && fail "a secret reached the log: $secret"
done
stop_daemon

# --- the user cancels the prompt: nothing changes ---
rm -rf "$dir/state" "$dir/prefs" "$dir/library" "$dir/log"
start_migration_daemon
wait_for "grep -q '$settled_line' '$dir/log'" || fail "did not settle (second run)"
pair_old_phone_and_push_key
P passcode-answer cancel >/dev/null || fail "cancel answer"
answer_challenge
give_consent
wait_for "grep -q 'User cancelled passcode entry' '$dir/log'" || fail "the cancel did not reach the saga"
wait_for "grep -q 'Saga transaction encountered errors during execution and was rolled back!' '$dir/log'" \
  || fail "the saga did not roll back"
wait "$writer" || true
writer=
entry_started EPSagaTransactionPairing && fail "the saga went on after the cancel"
status=$(C --json status)
[ "$(active_bluetooth_id "$status")" = "$old_phone" ] || fail "the old phone is no longer paired: $status"
r=$(report) || fail "report: $r"
[ "$(report_field "$r" passcodePrompt.showCalls)" = 1 ] || fail "the prompt was not shown once: $r"
[ "$(report_field "$r" passcodePrompt.shown)" = 0 ] || fail "the prompt is still up: $r"
stop_daemon
echo PASS
