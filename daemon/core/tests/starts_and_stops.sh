#!/usr/bin/env bash
# Runs the daemon as a user would: it starts, settles idle (no keep-alive marker left),
# and stops cleanly on the signal given.
set -euo pipefail
daemon=$1
signal=$2
dir=$(mktemp -d)
trap 'kill -9 "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT

"$daemon" --state-dir "$dir/state" --prefs-dir "$dir/prefs" --run-dir "$dir/run" 2>"$dir/log" &
pid=$!

# Waiting on a real process: bounded, and only for its first log line.
for _ in $(seq 1 100); do
  grep -q "Foundation started" "$dir/log" && break
  sleep 0.1
done
grep -q 'veskregistryd restarted. "VeskRegistry-536.4" "41" internalInstall=NO (Full-Featured Daemon)' "$dir/log" \
  || { echo "no restart line"; cat "$dir/log"; exit 1; }
grep -q "Foundation started" "$dir/log" || { echo "did not start"; cat "$dir/log"; exit 1; }

for _ in $(seq 1 50); do
  [ ! -e "$dir/state/KeepAlive" ] && break
  sleep 0.1
done
[ ! -e "$dir/state/KeepAlive" ] || { echo "KeepAlive marker left after start-up"; exit 1; }

kill "-$signal" "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "exit status $status"; cat "$dir/log"; exit 1; }
grep -q "veskregistryd stopped" "$dir/log" || { echo "no stop line"; cat "$dir/log"; exit 1; }
echo "veskregistryd started and stopped on SIG$signal"
