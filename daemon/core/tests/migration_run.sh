#!/usr/bin/env bash
# A whole migration through the real binary: the watch paired with the old phone, which
# pushes the migration key; the new phone reads, writes the challenge, the user consents with
# the passcode through vesk-client, the saga runs its 21 entries. The record then carries the
# new phone's Bluetooth identifier, the old phone got the migrated-away notice, the new phone
# the completion notice, the slip file is gone, the status code is 2, and no key, passcode or
# challenge is in the log.
set -euo pipefail
source "$(dirname "$0")/process_helpers.sh"
source "$(dirname "$0")/migration_helpers.sh"
begin_migration_test "$@"

start_migration_daemon
wait_for "grep -q '$settled_line' '$dir/log'" || fail "did not settle"
pair_old_phone_and_push_key
migrate_to_new_phone

wait_for "grep -q 'Saga transaction completed execution without errors.' '$dir/log'" || fail "the saga did not complete"
entries=$(grep -c "Starting saga entry" "$dir/log")
[ "$entries" -eq 21 ] || fail "the saga ran $entries entries"
wait "$writer" || fail "the challenge write was not confirmed: $(cat "$dir/write.out")"
writer=
grep -q "challenge accepted" "$dir/write.out" || fail "challenge write: $(cat "$dir/write.out")"

status=$(C --json status)
[ "$(json_field "$status" statusCode)" = 2 ] || fail "status code after the migration: $status"
[ "$(active_bluetooth_id "$status")" = "$new_phone" ] \
  || fail "the record does not carry the new phone: $status"
[ ! -e "$dir/state/MigrationRoutingSlip.archive" ] || fail "the slip file is left"
out=$(P received --kind migrated-away 2>&1) || fail "received: $out"
grep -q "migrated-away" <<<"$out" || fail "the old phone got no migrated-away notice: $out"
out=$(P received --kind migration-completion 2>&1) || fail "received: $out"
grep -q '"status":0' <<<"$out" || fail "the new phone got no completion notice: $out"

key_hex=$(od -An -tx1 "$dir/key" | tr -d ' \n')
key_b64=$(base64 -w0 "$dir/key")
for secret in "$key_hex" "$key_b64" "$challenge" "$oob_key" 918273; do
  grep -qi -- "$secret" "$dir/log" && fail "a secret reached the log: $secret"
done

stop_daemon
echo PASS
