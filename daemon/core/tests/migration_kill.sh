#!/usr/bin/env bash
# kill -9 of the daemon at five points of a migration, each followed by a restart: while the
# saga waits for the new phone's Bluetooth pairing, while it waits on the privileged helper
# to disable the daemons, while the messaging pairing waits for the new phone's properties,
# past the point of no return (deleting the quarantined files), and at the restart after the
# third point, before its rollback ran. Every run ends completed or rolled
# back to the old phone, never half: a slip found in process at launch is rolled back with
# "Resuming migration saga routing slip (rollback)", or, once an entry that cannot be undone
# has completed, finished forward to the new phone.
set -euo pipefail
source "$(dirname "$0")/process_helpers.sh"
source "$(dirname "$0")/migration_helpers.sh"
take_programs "$@"
base=$(mktemp -d)
dir=
trap 'clean_up "$base"' EXIT

crash() {
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  [ -n "$writer" ] && { kill -9 "$writer" 2>/dev/null || true; wait "$writer" 2>/dev/null || true; writer=; }
  [ -e "$dir/state/MigrationRoutingSlip.archive" ] || fail "$1: no slip file at the crash"
  echo "--- restart after the crash $1" >>"$dir/log"
  restart_from=$(wc -l <"$dir/log")
}
since_restart() { tail -n +"$restart_from" "$dir/log"; }

# After the restart: the slip is rolled back (or finished forward past the point of no
# return), the file goes, and the watch ends paired with the phone that outcome names.
check_outcome() {
  local what=$1 expect=$2
  if [ "$expect" = old ]; then
    wait_for "since_restart | grep -q 'Resuming migration saga routing slip (rollback)'" \
      || fail "$what: no rollback at launch"
  else
    # Past the point of no return the saga is finished forward instead.
    wait_for "since_restart | grep -q 'Resuming migration saga routing slip (forward, past its point of no return)'" \
      || fail "$what: not finished forward at launch"
  fi
  wait_for "since_restart | grep -q 'onLaunchContinueUntilIdle: We seem to be migrating- starting to roll back'" \
    || fail "$what: the launch did not take the migration path"
  since_restart | grep -q "We seem to be pairing- starting to unpair" && fail "$what: unpaired as a pairing"
  wait_for "since_restart | grep -q 'Saga completed'" || fail "$what: the resumed saga did not end"
  wait_for "[ ! -e '$dir/state/MigrationRoutingSlip.archive' ]" || fail "$what: the slip file is left"
  wait_for "since_restart | grep -q '$settled_line'" || fail "$what: did not settle after the restart"
  local status
  status=$(C --json status) || fail "$what: status"
  [ "$(json_field "$status" statusCode)" = 2 ] || fail "$what: status code: $status"
  local bt
  bt=$(active_bluetooth_id "$status")
  case "$expect" in
    old) [ "$bt" = "$old_phone" ] || fail "$what: not rolled back to the old phone ($bt)" ;;
    new) [ "$bt" = "$new_phone" ] || fail "$what: not finished with the new phone ($bt)" ;;
  esac
  echo "$what: ends with $( [ "$bt" = "$old_phone" ] && echo 'the old phone' || echo 'the new phone')"
}

fresh_run() {
  dir="$base/$1"
  mkdir -p "$dir"
  helper_pid=
  root_for_pairing_client
  start_migration_daemon
  wait_for "grep -q '$settled_line' '$dir/log'" || fail "$1: did not settle"
  pair_old_phone_and_push_key
  start_migration
}
end_run() {
  stop_daemon
  kill -9 "$helper_pid" 2>/dev/null || true
  wait "$helper_pid" 2>/dev/null || true
  helper_pid=
}

# 1. Waiting for the new phone's Bluetooth pairing.
fresh_run bluetooth
crash "during the Bluetooth pairing"
start_migration_daemon
check_outcome "during the Bluetooth pairing" old
end_run

# 2. Waiting on the helper to disable the daemons.
fresh_run daemons
kill -STOP "$helper_pid"
pair_new_phone
wait_for_entry EPSagaTransactionSetDaemonsEnabled || fail "the saga did not reach the daemons"
crash "while the daemons are disabled"
kill -CONT "$helper_pid"
start_migration_daemon
check_outcome "while the daemons are disabled" old
end_run

# 3. The messaging pairing waits for the new phone's properties; 5. the restart after it
# waits on the helper's store clean-up, before the rollback question, and the daemon dies again.
fresh_run messaging
pair_new_phone
wait_for_entry EPSagaTransactionPairMXRDevice || fail "the saga did not reach the messaging pairing"
crash "during the messaging pairing"
kill -STOP "$helper_pid"
start_migration_daemon
wait_for "since_restart | grep -q 'cleaning up paired stores'" || fail "the restart did not reach the store clean-up"
since_restart | grep -q "Resuming migration saga routing slip" && fail "the rollback ran before the clean-up"
crash "at the restart, before the rollback"
kill -CONT "$helper_pid"
start_migration_daemon
check_outcome "at the restart, before the rollback" old
end_run

# 4. Past the point of no return: deleting the quarantined files.
fresh_run delete
pair_new_phone
wait_for_entry EPSagaTransactionPairMXRDevice || fail "the saga did not reach the messaging pairing"
kill -STOP "$helper_pid"
send_new_phone_properties
wait_for_entry EPSagaTransactionDeleteQuarantinedFiles || fail "the saga did not reach the delete"
crash "past the point of no return"
kill -CONT "$helper_pid"
start_migration_daemon
check_outcome "past the point of no return" new
end_run

echo PASS
