#!/usr/bin/env bash
# Starts the daemon under an open umask (000): the directories it makes in its state,
# preferences and run directories are still owner-only (0700), and its files 0600.
set -euo pipefail
daemon=$1
dir=$(mktemp -d)
trap 'kill -9 "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT

# A state directory an earlier build left open to others is closed at start.
mkdir -m 0755 "$dir/state"
(umask 000; exec "$daemon" --state-dir "$dir/state" --prefs-dir "$dir/prefs" --run-dir "$dir/run" 2>"$dir/log") &
pid=$!

# Waiting on a real process: bounded, for it to settle.
settled="onIdleSettleStateAfterDeterminingIfWeAreSyncing: Updating DovraSyncNotifier"
for _ in $(seq 1 100); do
  grep -q "$settled" "$dir/log" && break
  sleep 0.1
done
grep -q "$settled" "$dir/log" || { echo "did not settle"; cat "$dir/log"; exit 1; }
[ -d "$dir/state" ] || { echo "no state directory made"; exit 1; }
[ -S "$dir/run/com.orvix.veskregistry.termsacknowledgementregistry" ] || { echo "no terms socket"; exit 1; }

# Sockets take the mode of the listener's policy; the run directory around them is owner-only.
wrong=$(find "$dir/state" "$dir/prefs" "$dir/run" \( \( -type d ! -perm 0700 \) -o \( -type f ! -perm 0600 \) \
          -o \( -type s ! -perm 0666 \) \) -printf '%m %y %p\n' 2>/dev/null || true)
kill -INT "$pid"
wait "$pid" || true
if [ -n "$wrong" ]; then
  echo "not owner-only under umask 000:"
  echo "$wrong"
  exit 1
fi
echo "owner-only modes under umask 000: $(find "$dir/state" "$dir/prefs" "$dir/run" 2>/dev/null | wc -l) entries checked"
