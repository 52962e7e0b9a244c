# shellcheck shell=bash
# Shell pieces shared by scripts/demo, the process-level watch tests and the watch benchmark:
# a throw-away home for every per-user file, the relay emulator on an ephemeral port, and a clean
# stop of every program started. Source it, then call demo_begin first.
#
#   demo_begin PREFIX          creates $demo_work, points the per-user folders into it, and
#                              stops the started programs and removes $demo_work on exit
#   demo_track PID             a program to stop at the end
#   demo_start_emulator PROG   starts the relay emulator; sets $relay_url and exports
#                              VELBROOK_EXTRA_CA_FILE so every client trusts its authority
#   demo_start_armory_emulator PROG
#                              starts the armory emulator on its built-in seed (the characters,
#                              gear and abilities of the demo's game session); sets
#                              $armory_graphql_url and adds its authority to the CA file

demo_children=()

demo_stop_children() {
  local pid
  for pid in "${demo_children[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${demo_children[@]}"; do wait "$pid" 2>/dev/null || true; done
  demo_children=()
}

demo_end() {
  trap - EXIT
  demo_stop_children
  [[ -n "${demo_work:-}" ]] && rm -rf "$demo_work"
}

demo_begin() {
  demo_work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
  trap demo_end EXIT
  # Never the user's real folders.
  export APPDATA="$demo_work/appdata" LOCALAPPDATA="$demo_work/localappdata"
  export XDG_DATA_HOME="$demo_work/xdg-data" XDG_STATE_HOME="$demo_work/xdg-state"
  mkdir -p "$APPDATA" "$LOCALAPPDATA" "$XDG_DATA_HOME" "$XDG_STATE_HOME"
}

demo_track() { demo_children+=("$1"); }

demo_start_emulator() {
  "$1" --port 0 --state-dir "$demo_work/relay" >"$demo_work/relay-ready.json" \
    2>"$demo_work/relay.log" &
  demo_track "$!"
  local ready="" _
  for _ in $(seq 1 200); do
    [[ -s "$demo_work/relay-ready.json" ]] && break
    sleep 0.05
  done
  ready="$(head -n 1 "$demo_work/relay-ready.json")"
  relay_url="$(sed -n 's/.*"base_url": *"\([^"]*\)".*/\1/p' <<<"$ready")"
  local ca_file
  ca_file="$(sed -n 's/.*"ca_file": *"\([^"]*\)".*/\1/p' <<<"$ready")"
  if [[ -z "$relay_url" || -z "$ca_file" ]]; then
    echo "the relay emulator did not start: $(cat "$demo_work/relay.log")" >&2
    return 1
  fi
  export VELBROOK_EXTRA_CA_FILE="$ca_file"
}

# The ready line's value of one member.
demo_ready_field() { sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" <<<"$2"; }

demo_start_armory_emulator() {
  "$1" --port 0 --state-dir "$demo_work/armory" >"$demo_work/armory-ready.json" \
    2>"$demo_work/armory.log" &
  demo_track "$!"
  local ready="" _
  for _ in $(seq 1 200); do
    [[ -s "$demo_work/armory-ready.json" ]] && break
    sleep 0.05
  done
  ready="$(head -n 1 "$demo_work/armory-ready.json")"
  armory_graphql_url="$(demo_ready_field graphql_url "$ready")"
  local ca_file
  ca_file="$(demo_ready_field ca_file "$ready")"
  if [[ -z "$armory_graphql_url" || -z "$ca_file" ]]; then
    echo "the armory emulator did not start: $(cat "$demo_work/armory.log")" >&2
    return 1
  fi
  # One file trusts both emulators: the relay's authority, then the armory's.
  local combined="$demo_work/emulators-ca.pem"
  {
    if [[ -n "${VELBROOK_EXTRA_CA_FILE:-}" ]]; then cat "$VELBROOK_EXTRA_CA_FILE"; fi
    cat "$ca_file"
  } >"$combined"
  export VELBROOK_EXTRA_CA_FILE="$combined"
}
