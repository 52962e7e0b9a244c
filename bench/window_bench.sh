#!/usr/bin/env bash
# The operator window's footprint on a paired, publishing demo: the relay emulator, a channel
# paired, a game session's log with its character approved, and the window opened on them; beside
# it, over the same idle time, the headless `watch` on the same log with its own copy of the state,
# so the window's own cost shows against the watcher's alone. window_bench measures both. Run it on
# a display with a session bus (bench/run window runs it under Xvfb). Prints window_bench's JSON.
#
#   bench/window_bench.sh BUILD_DIR [IDLE_SECONDS]
set -euo pipefail
build="$1"
idle_seconds="${2:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
emulator="$build/tools/relay-emulator/velbrook-relay-emulator"
demo_setup="$build/tools/demo-setup/velbrook-demo-setup"
game_session="$build/tools/game-session/velbrook-game-session"

# shellcheck source=SCRIPTDIR/../tools/demo-setup/demo-lib.sh
source "$root/tools/demo-setup/demo-lib.sh"
demo_begin velbrook-window
work="$demo_work"
export XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
demo_start_emulator "$emulator"

# An installed layout of the program's data, so that the window's process files (its event log
# above all) are this run's own and not the source checkout's.
resources="$work/share/velbrook"
mkdir -p "$resources"
for entry in VERSION schemas data addon assets companion frontend; do
  ln -s "$root/$entry" "$resources/$entry"
done
export VELBROOK_RESOURCE_ROOT="$resources"

state="$work/state"
mkdir -p "$state"
export VELBROOK_STATE_DB="$state/companion-state.sqlite3"
"$demo_setup" pair --relay-url "$relay_url" --credential-file "$state/twitch-upload-credential.json" \
  --channel-id 4242 --channel-login streamer >/dev/null 2>&1
game="$work/game"
"$game_session" --game-root "$game" --seconds 30 --crash >/dev/null 2>&1 || true
"$demo_setup" approve --state-db "$VELBROOK_STATE_DB" --channel-login streamer \
  --log "$game/logs/Velbrook.log" >/dev/null
# A streamer who set up long ago: the game folder as the client lays it out, the addon installed
# and the setup finished, so the window opens on its status view.
for marker in interface.myp data.myp WAR.exe; do : >"$game/$marker"; done
"$demo_setup" finish-setup --game-root "$game" >/dev/null

# The headless watcher on the same log, with its own state (the same approval), credential and
# per-user folders, so that neither reads what the other writes.
beside="$work/beside"
mkdir -p "$beside"
cp "$state/twitch-upload-credential.json" "$beside/credential.json"
"$demo_setup" approve --state-db "$beside/state.sqlite3" --channel-login streamer \
  --log "$game/logs/Velbrook.log" >/dev/null
mkdir -p "$beside/appdata" "$beside/localappdata"
APPDATA="$beside/appdata" LOCALAPPDATA="$beside/localappdata" \
  "$build/companion/entry/velbrook-companion" -m companion.velbrook_companion watch \
  --log "$game/logs/Velbrook.log" --feedback-out "$beside/feedback.csv" \
  --state-db "$beside/state.sqlite3" --ebs-credential-file "$beside/credential.json" \
  >/dev/null 2>"$work/watch.err" &
watch_pid="$!"
demo_track "$watch_pid"

title="Quorvane Velbrook Companion $(tr -d '[:space:]' <"$root/VERSION")"
"$build/bench/window_bench" "$build/companion/entry/velbrook-companion" "$title" "$idle_seconds" \
  "$watch_pid" 2>"$work/window.err"
