#!/usr/bin/env bash
# Hostile local clients against the real daemon's listeners, bounded in count and time:
# the exec swap, idle connections with huge frames, and a client that never reads.
#   hostile_clients.sh DAEMON PROBE [swap] [memory] [flood]   (all three by default)
set -euo pipefail
daemon=$1
probe=$(readlink -f "$2")
shift 2
phases=("$@")
[ ${#phases[@]} -gt 0 ] || phases=(swap memory flood)
wanted() { [[ " ${phases[*]} " == *" $1 "* ]]; }

. "$(dirname "$0")/process_helpers.sh"
use_fresh_directory

sleeper=$(readlink -f "$(command -v sleep)")
# The probe and the program the intruder execs are entitled; the intruder (a copy of the
# probe) is not.
make_system_root <<TABLE
$(entitled "$probe" com.orvix.vesk.veskregistry)
$(entitled "$sleeper" com.orvix.vesk.veskregistry com.orvix.vesk.veskregistry.pairunpairobliterate)
TABLE
cp "$probe" "$dir/intruder"

start_and_settle

if wanted swap; then
  out=$("$dir/intruder" "${args[@]}" swap 20 "$sleeper") || fail "$out"
  echo "$out"
fi
if wanted memory; then
  out=$("$probe" "${args[@]}" memory "$pid") || fail "$out"
  echo "$out"
fi
if wanted flood; then
  out=$("$probe" "${args[@]}" flood "$pid") || fail "$out"
  echo "$out"
  grep -q "leaves its messages unread" "$dir/log" || fail "no line for the client that never reads"
fi
kill -0 "$pid" || fail "the daemon died"

stop_daemon
echo "veskregistryd held against: ${phases[*]}"
