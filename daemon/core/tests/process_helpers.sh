# Shared by the process-level scripts that run clients against the daemon; sourced with
# $daemon set, before $dir is used.

# A fresh directory for the test in $dir; at exit the daemon ($pid) and a pairing client
# ($pairing) still running are killed and the directory goes.
use_fresh_directory() {
  dir=$(mktemp -d)
  pid=
  pairing=
  trap '[ -n "$pairing" ] && kill -9 "$pairing" 2>/dev/null; [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
}

# Begins a script: names the programs it was given, in order, by their absolute paths
# (`begin_process_test daemon client phone -- "$@"`), and makes its fresh directory.
begin_process_test() {
  local names=() name
  while [ "$1" != -- ]; do
    names+=("$1")
    shift
  done
  shift
  for name in "${names[@]}"; do
    printf -v "$name" '%s' "$(readlink -f "$1")"
    shift
  done
  use_fresh_directory
}

fail() { echo "FAIL: $*"; tail -60 "$dir/log" 2>/dev/null; exit 1; }

# Every wait on a real process is bounded: 100 polls of 0.1 s, or as many as the second
# argument says.
wait_for() {
  for _ in $(seq 1 "${2:-100}"); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# The system root the daemon reads its entitlement table and serial number from; the
# table is written from the lines of `entitled` calls on standard input.
make_system_root() {
  root="$dir/root"
  mkdir -p "$root/etc/vesk"
  echo "W0001" >"$root/etc/vesk/serial-number"
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<plist version="1.0"><dict>'
    cat
    echo '</dict></plist>'
  } >"$root/etc/vesk/entitlements.plist"
  export VESK_SYSTEM_ROOT="$root" VESK_LOG_PRIVATE=1
  unset VESK_INTERNAL_INSTALL
  args=(--state-dir "$dir/state" --prefs-dir "$dir/prefs" --run-dir "$dir/run")
}

# One executable (by absolute path) and the entitlements it holds.
entitled() {
  local path=$1
  shift
  echo "  <key>$path</key><dict>"
  for e in "$@"; do echo "    <key>$e</key><true/>"; done
  echo "  </dict>"
}

settled_line="onIdleSettleStateAfterDeterminingIfWeAreSyncing: Updating DovraSyncNotifier"

# The system root whose table entitles the pairing client ($client) to pair and unpair.
root_for_pairing_client() {
  make_system_root <<TABLE
$(entitled "$client" com.orvix.vesk.veskregistry com.orvix.vesk.veskregistry.pairunpairobliterate)
TABLE
}

# A pairing client entitled to pair and unpair, and the daemon with its simulated peer, its
# local pairing stores under the test's directory.
with_simulated_peer() {
  root_for_pairing_client
  export VESK_LIBRARY_DIR="$dir/library"
  args+=(--simulated-peer)
}

# Further arguments go to the daemon.
start_daemon() {
  "$daemon" "${args[@]}" "$@" >>"$dir/log" 2>&1 &
  pid=$!
}

# Each start appends to the log; it has settled when the log holds one more settled line.
start_and_settle() {
  local before
  before=$(grep -c "$settled_line" "$dir/log" 2>/dev/null || true)
  start_daemon "$@"
  wait_for "[ \$(grep -c '$settled_line' '$dir/log') -gt ${before:-0} ]" || fail "did not settle"
}

# SIGINT: a clean stop with status 0.
stop_daemon() {
  kill -INT "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || fail "exit status $status after SIGINT"
}

# An out-of-band pairing as a user makes it: `vesk-client pair --oob` on the watch's side and,
# once that pairing has begun, `vesk-phone companion` answering every step on the phone's
# (further arguments go to the companion). The client's output is in $dir/pair-NAME.out, the
# OOB key it got in $dir/oob-key-NAME, the companion's output in $dir/companion-NAME.out.
pair_with_companion() {
  local name=$1 phone_id=$2
  shift 2
  rm -f "$dir/oob-key-$name"  # the client never writes over a file; a second pairing gets a new key
  "$client" --run-dir "$dir/run" --timeout 60 pair --oob --name "$name" --oob-key-file "$dir/oob-key-$name" \
    >"$dir/pair-$name.out" 2>&1 &
  pairing=$!
  wait_for "grep -q 'pairing began' '$dir/pair-$name.out'" || fail "the pairing did not begin: $(cat "$dir/pair-$name.out")"
  "$phone" --run-dir "$dir/run" --timeout 30 --phone "$phone_id" companion --advertised-name "$name" "$@" \
    >"$dir/companion-$name.out" 2>&1 || fail "companion $name failed: $(cat "$dir/companion-$name.out")"
  wait_for "! kill -0 $pairing 2>/dev/null" || fail "the pairing client did not end"
  local status=0
  wait "$pairing" || status=$?
  pairing=
  [ "$status" -eq 0 ] || fail "the pairing client exited $status: $(cat "$dir/pair-$name.out")"
}

# Whether the slot of a pairing ID is gone: no record, no local pairing store, no slot file
# names it. The directories default to the test's own.
slot_gone() {
  local id=$1 state=${2:-$dir/state} library=${3:-$dir/library} run=${4:-$dir/run}
  ! "$client" --run-dir "$run" --json devices 2>/dev/null | grep -qi "$id" || return 1
  [ ! -e "$library/DeviceRegistry/$id" ] || return 1
  [ ! -e "$state/StateMachine-$id.archive" ] && [ ! -e "$state/RecoveryManager-$id.archive" ] || return 1
  ! grep -qi "$id" "$state/StateMachine.archive" 2>/dev/null || return 1
  ! grep -qi "$id" "$state/RecoveryManager.archive" 2>/dev/null
}

# A client's erase reached only the simulated facility, which refuses, with the request's
# tokens (the reason token starting with the argument).
erase_refused_with_tokens() {
  grep -qF "unpairAPI/$client/nukeESim/${1:-}" "$dir/log" || fail "the erase lacks the request's tokens"
  grep -q "VKRecovery: Obliteration failure" "$dir/log" || fail "the erase was not refused by the facility"
}

# A new pairing is accepted: it begins, and is then cut short.
new_pairing_begins() {
  "$client" --run-dir "$dir/run" --timeout 20 pair --oob --name "$1" >"$dir/pair-$1.out" 2>&1 &
  pairing=$!
  wait_for "grep -q 'pairing began' '$dir/pair-$1.out'" || fail "no new pairing began: $(cat "$dir/pair-$1.out")"
  kill -9 "$pairing" 2>/dev/null || true
  wait "$pairing" 2>/dev/null || true
  pairing=
}
