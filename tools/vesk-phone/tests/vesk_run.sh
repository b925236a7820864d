#!/usr/bin/env bash
# The README's run command: tools/vesk-run pairs one phone, shows it paired and active,
# stops the daemon and leaves no directory behind.
set -euo pipefail
script=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; echo "$out"; exit 1; }

status=0
out=$(TMPDIR="$tmp" timeout 60 "$script" --build-dir "$build" --name W 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "vesk-run exited $status"
for line in "phone: paired with the watch out of band" "phone: the watch reports paired (state paired, status code 2)" \
  "watch: paired with " "status code 2 (Ready)" "vesk-run: done"; do
  grep -qF "$line" <<<"$out" || fail "no \"$line\""
done
grep -qE '^  [0-9A-F-]{36}  "Phone"  paired  active$' <<<"$out" || fail "no paired and active device"
# The phone's steps come before the watch sees the pairing end.
[ "$(grep -n 'phone: the watch reports paired' <<<"$out" | cut -d: -f1)" -lt \
  "$(grep -n 'vesk-run: the registry now' <<<"$out" | cut -d: -f1)" ] || fail "the steps are out of order"
[ -z "$(ls -A "$tmp")" ] || fail "vesk-run left $(ls -A "$tmp") behind"
echo "ok"
