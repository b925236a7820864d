#!/usr/bin/env bash
# Unpairing through the real binary. A watch paired with P1 (record, local pairing store,
# slot, undo steps laid down by the seed tool): crash monitoring is suspended and resumed
# in the slot's archive; `vesk-client unpair --device P1` erases
# through the simulated facility only, removes P1 with its slot files and store, and a new
# pairing is accepted afterwards. Then a three-step recovery is killed with -9 at each
# step in turn and restarted: each run resumes where the recovery file says, no step whose
# completion was recorded runs again, and the last run nukes the slot.
set -euo pipefail
daemon=$1
client=$(readlink -f "$2")
seed=$3
dir=$(mktemp -d)
pid=
helper_pid=
pairing=
trap '[ -n "$pairing" ] && kill -9 "$pairing" 2>/dev/null; [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null;
      [ -n "$helper_pid" ] && kill -9 "$helper_pid" 2>/dev/null; rm -rf "$dir"' EXIT

. "$(dirname "$0")/process_helpers.sh"

# The waits that include a launch and a recovery step's own time limit (the silent helper
# makes each launch wait out its requests) allow 900 polls.
wait_long() { wait_for "$1" 900; }

root_for_pairing_client
p1=11111111-0000-0000-0000-000000000000
bt1=AAAAAAAA-0000-0000-0000-000000000001

# --- a client's unpair of P1
args+=(--library-dir "$dir/library")
"$seed" "${args[@]}" "$p1" "$bt1" ResetNVRAM Obliterate >/dev/null || fail "seeding P1"
start_and_settle
"$client" "${args[@]:4:2}" --json devices | grep -qi "$p1" || fail "P1 is not listed"
# Crash monitoring of the pairing client is kept in the active slot's archive.
for how in suspend:true resume:false; do
  out=$("$client" "${args[@]:4:2}" crash-monitoring "${how%%:*}" 2>&1) || fail "crash-monitoring ${how%%:*}: $out"
  wait_for "grep -qF '\"pairingClientProcessMonitoringDisabled\":{\"t\":\"bool\",\"v\":${how##*:}}' '$dir/state/StateMachine.archive'" \
    || fail "crash monitoring not ${how%%:*}ed in the archive"
done
out=$("$client" "${args[@]:4:2}" --timeout 30 unpair --device "$p1" 2>&1) || fail "unpair refused: $out"
wait_long "grep -q 'Nuking device $p1' '$dir/log'" || fail "P1 was not nuked"
wait_for "slot_gone $p1 '$dir/state' '$dir/library' '$dir/run'" || fail "P1 or its slot files are still there"
erase_refused_with_tokens "VeskRegistry recovery"
new_pairing_begins W2
stop_daemon

# --- a three-step recovery killed at each step that can be held, then restarted. The
# privileged helper's socket accepts and never answers, so disabling the daemons takes its
# ten-second limit; the phone's will-unpair step, with no phone to tell, runs to its
# twenty-second limit; the erase step (erasing off) waits for both. Each kill lands while
# the step it is meant for is running.
k="$dir/k"
args=(--state-dir "$k/state" --prefs-dir "$k/prefs" --run-dir "$k/run" --library-dir "$k/library")
mkdir -p "$k/run"
chmod 700 "$k/run"
"$seed" "${args[@]}" "$p1" "$bt1" --requested DisableDaemons RemoteUnpair Obliterate >/dev/null \
  || fail "seeding the recovery"
python3 -c '
import os, socket, sys
listener = socket.socket(socket.AF_UNIX)
listener.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o600)
listener.listen(16)
print("listening", flush=True)
held = []
while True:
    held.append(listener.accept()[0])
' "$k/run/com.orvix.vesk.veskregistry.veskregistrylaunchd" >"$k/helper.log" 2>&1 &
helper_pid=$!
wait_for "grep -q 'listening' '$k/helper.log'" || fail "the silent helper did not listen: $(cat "$k/helper.log")"
export VESK_PRIVILEGED_UID
VESK_PRIVILEGED_UID=$(id -u)
recovery="$k/state/RecoveryManager.archive"
lists() { grep -qF "\"class\":\"VKRecoveryStep$1\"" "$recovery"; }
calls() { grep -c "Calling step: VKRecoveryStep$1" "$k/log.$2" || true; }
run_log=
# A failure here shows the run's own log and what the recovery file holds.
fail() {
  echo "FAIL: $*"
  tail -60 "$run_log" 2>/dev/null
  cat "$recovery" 2>/dev/null
  exit 1
}

start_run() {
  run_log="$k/log.$1"
  "$daemon" "${args[@]}" >>"$run_log" 2>&1 &
  pid=$!
}
kill_run() {
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

# Run 1: killed while the daemons' step and the will-unpair step run; nothing recorded.
start_run 1
wait_long "grep -q 'Calling step: VKRecoveryStepDisableDaemons' '$run_log' &&
           grep -q 'Calling step: VKRecoveryStepRemoteUnpair' '$run_log'" || fail "run 1 did not start the steps"
kill_run
for step in DisableDaemons RemoteUnpair Obliterate; do lists "$step" || fail "run 1 recorded $step"; done

# Run 2: resumes both; killed once the daemons' step is recorded, the will-unpair still running.
start_run 2
wait_long "! lists DisableDaemons" || fail "run 2 did not finish the daemons' step"
kill_run
lists RemoteUnpair && lists Obliterate || fail "run 2 recorded a step it did not finish"
[ "$(calls Obliterate 2)" -eq 0 ] || fail "run 2 erased before the will-unpair step ended"

# Run 3: only what the file still lists runs; the recovery ends and the slot is nuked.
start_run 3
wait_long "grep -q 'Nuking device $p1' '$run_log'" || fail "run 3 did not end the recovery"
wait_for "slot_gone $p1 '$k/state' '$k/library' '$k/run'" || fail "P1 or its slot files are still there after the recovery"
[ "$(calls DisableDaemons 3)" -eq 0 ] || fail "run 3 disabled the daemons again"
[ "$(calls RemoteUnpair 3)" -eq 1 ] && [ "$(calls Obliterate 3)" -eq 1 ] || fail "run 3 did not run the rest once"
stop_daemon
echo "veskregistryd: a client's unpair removed P1; a recovery killed at its steps resumed and finished"
