# The phones' side of a migration through the real binary, shared by the migration process
# tests; sourced after process_helpers.sh. Each test names the daemon, vesk-client,
# vesk-phone and fake-root-helper on its command line (take_programs) and works in $dir.

take_programs() {
  daemon=$1
  client=$(readlink -f "$2")
  phone=$(readlink -f "$3")
  helper=$(readlink -f "$4")
  pid= helper_pid= pairing= writer=
}
# Ends every process a test started and removes its directory.
clean_up() {
  for p in "$pairing" "$writer" "$pid" "$helper_pid"; do
    if [ -n "$p" ]; then kill -9 "$p" 2>/dev/null || true; fi
  done
  rm -rf "$1"
}
# A test of one migration: its programs, a fresh directory cleaned up at exit, and the
# system root that entitles vesk-client to pair and unpair.
begin_migration_test() {
  take_programs "$@"
  dir=$(mktemp -d)
  trap 'clean_up "$dir"' EXIT
  root_for_pairing_client
}

old_phone=11111111-2222-3333-4444-555555555555
new_phone=66666666-7777-8888-9999-AAAAAAAAAAAA
old_cloud_id=old-phone-cloud-identity
P() { "$phone" --run-dir "$dir/run" --timeout 20 "$@"; }
C() { "$client" --run-dir "$dir/run" --timeout 20 "$@"; }
active_bluetooth_id() {
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["collection"][d["activeDevice"]]["_VKDevicePropertyBluetoothIdentifier"].upper())' "$1"
}
json_field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# The daemon with the simulated peer and a stand-in privileged helper, both as this user.
start_migration_daemon() {
  export VESK_PRIVILEGED_UID=$(id -u) VESK_LIBRARY_DIR="$dir/library"
  if [ -z "${helper_pid:-}" ]; then
    mkdir -p "$dir/run"
    "$helper" --run-dir "$dir/run" 2>>"$dir/helper.log" &
    helper_pid=$!
    wait_for "[ -S '$dir/run/com.orvix.vesk.veskregistry.veskregistrylaunchd.sock' ] || ls '$dir/run' | grep -q launchd" || true
  fi
  "$daemon" "${args[@]}" --simulated-peer 2>>"$dir/log" &
  pid=$!
}

# The old phone pairs through companion and pushes the migration key.
pair_old_phone_and_push_key() {
  P add-phone --phone "$old_phone" --name OldPhone >/dev/null || fail "add the old phone"
  pair_with_companion W "$old_phone" --name OldPhone --facts "{\"uniqueIDOverride\":\"$old_cloud_id\"}"
  head -c 32 /dev/urandom >"$dir/key"
  chmod 600 "$dir/key"
  out=$(P push-migration-key --key-file "$dir/key" --revision 3 --device "$old_phone" 2>&1) || fail "key push: $out"
  grep -q '"errorCode":0' <<<"$out" || fail "the watch did not store the key: $out"
  pairing_id=$(json_field "$(C --json status)" activeDevice)
}

# The user consents on the watch with the passcode; a test that has the passcode prompt
# answered instead defines its own after sourcing this file.
give_consent() {
  printf '918273\n' >"$dir/passcode"
  chmod 600 "$dir/passcode"
  C migration begin --device "$pairing_id" --passcode-file "$dir/passcode" >/dev/null || fail "consent"
}

# The new phone reads, answers the challenge (the write waits for the pairing), and the user
# consents with the passcode; the saga starts and waits for the new phone's Bluetooth side.
start_migration() {
  answer_challenge
  give_consent
  add_new_phone
}

# The new phone opens the watch's read data and writes the challenge back in the background.
answer_challenge() {
  read_data=$(C migration read) || fail "the migration read"
  opened=$(P --json migration-open "$read_data" --key-file "$dir/key") || fail "the read does not open with the key"
  challenge=$(json_field "$opened" challenge)
  oob_key=$(json_field "$opened" oobKey)
  [ ${#challenge} -eq 64 ] || fail "the challenge is not 32 bytes: $challenge"
  answer=$(P migration-answer --key-file "$dir/key" --challenge "$challenge" --name "New Phone") || fail "sealing"
  C --timeout 120 migration write --data "$answer" >"$dir/write.out" 2>&1 &
  writer=$!
  wait_for "grep -q 'Challenge match!' '$dir/log'" || fail "the challenge did not match"
}

# The new phone on the radio and as the messaging service's default device; the saga waits
# for its Bluetooth side.
add_new_phone() {
  P add-phone --phone "$new_phone" --name NewPhone >/dev/null || fail "add the new phone"
  local facts='{"name":"NewPhone","productName":"PhoneOS","productVersion":"17.0","productBuildVersion":"21A100","pairingProtocolVersion":7,"minCompatibilityVersion":3,"maxCompatibilityVersion":5,"nearby":true,"connected":true}'
  P add-device --device "$new_phone" --facts "$facts" >/dev/null || fail "the new phone's messaging device"
  P default-device --device "$new_phone" >/dev/null || fail "the new phone as default device"
  wait_for_entry EPSagaTransactionPairing || fail "the saga did not reach the Bluetooth pairing"
}

# Whether the saga has begun the entry of this step class.
entry_started() { grep -q "Starting saga entry EPRoutingSlipEntry: $1 " "$dir/log"; }
wait_for_entry() { wait_for "entry_started $1"; }

pair_new_phone() {
  P scan --phone "$new_phone" --wait 10 >/dev/null || fail "the new phone did not hear the watch"
  P connect --phone "$new_phone" >/dev/null || fail "the new phone did not connect"
  P pair-oob --phone "$new_phone" --oob-key "$oob_key" >/dev/null || fail "the new phone's pairing"
}

send_new_phone_properties() {
  P send properties --phone "$new_phone" --device "$new_phone" \
    --body '{"thisIsAllOfThem":true,"properties":{"name":"NewPhone"}}' >/dev/null || fail "the new phone's properties"
}

migrate_to_new_phone() {
  start_migration
  pair_new_phone
  send_new_phone_properties
}
