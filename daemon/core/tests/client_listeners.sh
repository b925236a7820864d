#!/usr/bin/env bash
# The daemon's pairing and registry listeners as clients in other processes meet them,
# through the real binary: status over the registry service, an OOB pairing whose client
# is killed, what a client without entitlements sees and may change, internal requests
# on a customer install, and frames that are no request.
set -euo pipefail
. "$(dirname "$0")/process_helpers.sh"
begin_process_test daemon client probe -- "$@"

make_system_root <<TABLE
$(entitled "$client" com.orvix.vesk.veskregistry com.orvix.vesk.veskregistry.pairunpairobliterate)
$(entitled "$probe" com.orvix.vesk.veskregistry com.orvix.vesk.veskregistry.applydiff)
TABLE
# Copies hold nothing: the table names executables by path.
cp "$client" "$dir/unentitled-client"
cp "$probe" "$dir/intruder"

# --- first start, on a registry whose active device gets the daemon's status code: a
# request sent as soon as the pairing socket exists is answered after the listener
# started, and status shows the collection, the change token and status 2 (Ready)
seeded=(--state-dir "$dir/seeded" --prefs-dir "$dir/prefs" --run-dir "$dir/run")
mkdir -p "$dir/seeded"
cat >"$dir/seeded/registry.json" <<'REGISTRY'
{"t":"dict","v":[[{"t":"str","v":"body"},{"t":"dict","v":[[{"t":"str","v":"devices"},{"t":"dict","v":[[{"t":"uuid","v":"11111111-0000-0000-0000-000000000000"},{"t":"dict","v":[[{"t":"str","v":"VKDevicePropertyIsActive"},{"t":"bool","v":true}],[{"t":"str","v":"VKDevicePropertyIsPaired"},{"t":"bool","v":true}],[{"t":"str","v":"VKDevicePropertyName"},{"t":"str","v":"Phone"}]]}]]}],[{"t":"str","v":"nextIndex"},{"t":"u64","v":1}],[{"t":"str","v":"switchIndex"},{"t":"u32","v":0}],[{"t":"str","v":"switches"},{"t":"array","v":[]}]]}],[{"t":"str","v":"format"},{"t":"str","v":"VeskRegistryHistory"}],[{"t":"str","v":"version"},{"t":"i32","v":1}]]}
REGISTRY
"$daemon" "${seeded[@]}" >>"$dir/log" 2>&1 &
pid=$!
out=$("$probe" "${seeded[@]}" early "$dir/log") || fail "early request: $out"
echo "$out"
wait_for "grep -q '$settled_line' '$dir/log'" || fail "did not settle"
shows_ready() { "$client" "${seeded[@]}" --json status 2>/dev/null | grep -q '"statusCode":2'; }
wait_for shows_ready || fail "status never showed 2"
out=$("$client" "${seeded[@]}" --json status) || fail "status failed: $out"
for field in '"collection":{"11111111-0000-0000-0000-000000000000":{' '"token":[0-9]' '"statusCode":2' \
             '"activeDevice":"11111111-0000-0000-0000-000000000000"'; do
  echo "$out" | grep -q "$field" || fail "status output lacks $field: $out"
done
stop_daemon

# --- second start, fresh
: >"$dir/log"
start_and_settle

# --- registry proxy from a process without entitlements
secret="S3CR3T-SERIAL-0042"
device=22222222-0000-0000-0000-000000000000
out=$("$probe" "${args[@]}" apply-diff "$device" "$secret") || fail "entitled apply-diff: $out"
[ "$out" = "apply-diff: applied" ] || fail "entitled apply-diff refused: $out"
out=$("$client" "${args[@]}" --json status) || fail "entitled status: $out"
echo "$out" | grep -q "$secret" || fail "an entitled reader does not see the secure value: $out"
out=$("$dir/unentitled-client" "${args[@]}" --json status) || fail "unentitled status: $out"
echo "$out" | grep -q "$device" || fail "an unentitled reader does not get the collection: $out"
echo "$out" | grep -q "$secret" && fail "an unentitled reader sees a secure value: $out"
echo "$out" | grep -q '"secureValues"' && fail "an unentitled reader got the secure store: $out"
intruded=33333333-0000-0000-0000-000000000000
out=$("$dir/intruder" "${args[@]}" apply-diff "$intruded" x) || fail "unentitled apply-diff: $out"
[ "$out" = "apply-diff: refused: com.orvix.veskregistry.registry 0 entitlement required" ] ||
  fail "unentitled apply-diff: $out"
"$client" "${args[@]}" --json status | grep -q "$intruded" && fail "a refused diff changed the registry"

# --- internal requests on a customer install answer none
out=$("$probe" "${args[@]}" internal) || fail "internal requests: $out"
[ "$out" = "internal: history: none; client info: 0 clients" ] || fail "internal requests answered: $out"
[ "$(grep -c 'Internal functionality not available in customer builds' "$dir/log")" -ge 2 ] ||
  fail "no customer-build line for each internal request"

# --- frames that are no request lose their link; another client goes on
out=$("$probe" "${args[@]}" frames) || fail "frames: $out"
grep -q "unreadable frame from a peer" "$dir/log" || fail "no line for a garbage frame"
grep -q "exceeds the limit" "$dir/log" || fail "no line for an oversized frame"
grep -q "asked for unknown operation noSuchOperation:" "$dir/log" || fail "no line for an unknown operation"

# --- OOB pairing: it starts after the accounts are signed out; the client hears the new
# key, which goes to the key file only; killing the client leaves the recovery requested.
# (The request's own "has begun" reply waits for a pairing device that the Bluetooth
# simulation makes only with a phone, so the key notice is what shows the start here.)
"$client" "${args[@]}" pair --oob --name W --oob-key-file "$dir/oob.key" >"$dir/pair.out" 2>&1 &
pairing=$!
wait_for "grep -q 'event: new OOB key, written to $dir/oob.key' '$dir/pair.out'" ||
  { cat "$dir/pair.out"; fail "the pairing client heard no OOB key"; }
grep -q "qlnWobbetOOBAdvertiseAndPairWithName: advertisedName=W" "$dir/log" || fail "no pairing request logged"
grep -q "VKRecovery: VKAccountsManager: " "$dir/log" || fail "accounts not signed out before the pairing"
[ "$(stat -c %a "$dir/oob.key")" = 600 ] || fail "key file mode $(stat -c %a "$dir/oob.key")"
key=$(od -An -tx1 "$dir/oob.key" | tr -d ' \n')
[ "${#key}" -ge 16 ] || fail "key file holds no key"
grep -qi "$key" "$dir/log" "$dir/pair.out" && fail "the OOB key reached a log or the output"
# A key file that exists already is never written over: refused before anything is asked.
requests=$(grep -c "qlnWobbetOOBAdvertiseAndPairWithName: advertisedName=" "$dir/log")
if out=$("$client" "${args[@]}" pair --oob --name W2 --oob-key-file "$dir/oob.key" 2>&1); then
  fail "a second pairing wrote over an existing key file: $out"
fi
echo "$out" | grep -q "something is already at $dir/oob.key" || fail "existing key file: $out"
[ "$(grep -c "qlnWobbetOOBAdvertiseAndPairWithName: advertisedName=" "$dir/log")" = "$requests" ] ||
  fail "a refused pairing still reached the daemon"
kill -9 "$pairing"
wait "$pairing" 2>/dev/null || true
pairing=
wait_for "grep -q 'QLN interruption on connection to pairing client, unpairing' '$dir/log'" ||
  fail "the daemon did not take the pairing client's death"
wait_for "grep -q 'recovery is REQUESTED' '$dir/log'" || fail "no recovery requested after the client died"

stop_daemon
echo "veskregistryd: client listeners served status, kept secure values and diffs to the entitled, refused bad frames, and took a dead pairing client as an abort"
