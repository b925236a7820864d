# Shared by the process-level scripts that run clients against the daemon; sourced with
# $dir (a fresh directory) and $daemon set.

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

# A pairing client ($client) entitled to pair and unpair, and the daemon with its simulated
# peer, its local pairing stores under the test's directory.
with_simulated_peer() {
  make_system_root <<TABLE
$(entitled "$client" com.orvix.vesk.veskregistry com.orvix.vesk.veskregistry.pairunpairobliterate)
TABLE
  export VESK_LIBRARY_DIR="$dir/library"
  args+=(--simulated-peer)
}

start_daemon() {
  "$daemon" "${args[@]}" >>"$dir/log" 2>&1 &
  pid=$!
}

# SIGINT: a clean stop with status 0.
stop_daemon() {
  kill -INT "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || fail "exit status $status after SIGINT"
}
