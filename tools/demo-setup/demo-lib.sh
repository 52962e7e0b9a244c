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

# The ready line's value of one member.
demo_ready_field() { sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" <<<"$2"; }

# Starts emulator program $1 under the name $2 (its state folder and logs in $demo_work), waits for
# its ready line and sets $demo_ready to it. Its authority joins the CA file every client trusts
# ($VELBROOK_EXTRA_CA_FILE, which may hold several certificates).
demo_start_named_emulator() {
  "$1" --port 0 --state-dir "$demo_work/$2" >"$demo_work/$2-ready.json" 2>"$demo_work/$2.log" &
  demo_track "$!"
  local _
  for _ in $(seq 1 200); do
    [[ -s "$demo_work/$2-ready.json" ]] && break
    sleep 0.05
  done
  demo_ready="$(head -n 1 "$demo_work/$2-ready.json")"
  local ca_file
  ca_file="$(demo_ready_field ca_file "$demo_ready")"
  if [[ -z "$ca_file" ]]; then
    echo "the $2 emulator did not start: $(cat "$demo_work/$2.log")" >&2
    return 1
  fi
  local combined="$demo_work/emulators-ca.pem"
  cat "$ca_file" >>"$combined"
  export VELBROOK_EXTRA_CA_FILE="$combined"
}

demo_start_emulator() {
  demo_start_named_emulator "$1" relay || return 1
  relay_url="$(demo_ready_field base_url "$demo_ready")"
}

demo_start_armory_emulator() {
  demo_start_named_emulator "$1" armory || return 1
  armory_graphql_url="$(demo_ready_field graphql_url "$demo_ready")"
}
