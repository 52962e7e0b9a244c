#!/usr/bin/env bash
# The operator window's footprint on a paired, publishing demo: the relay emulator, a channel
# paired, a game session's log with its character approved, and the window opened on them; then
# window_bench measures the launch and the idle process tree. Run it on a display with a session
# bus (bench/run window runs it under Xvfb). Prints window_bench's JSON object with "page": the
# operator page, or "stand-in" while the tree has none (bench/window-standin).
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

page=operator
resources="$root"
if [[ ! -f "$root/companion/ui/index.html" ]]; then
  page=stand-in
  resources="$work/resources"
  mkdir -p "$resources/companion"
  for entry in VERSION schemas data addon assets frontend; do
    [[ -e "$root/$entry" ]] && ln -s "$root/$entry" "$resources/$entry"
  done
  ln -s "$root/companion/state" "$resources/companion/state"
  cp -r "$root/bench/window-standin" "$resources/companion/ui"
fi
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
python3 -c '
import json, sys
with open(sys.argv[1], "w") as f:
    f.write(json.dumps({"install_root": sys.argv[2]}, sort_keys=True, separators=(",", ":")) + "\n")
' "$state/companion-settings.json" "$game"

title="Quorvane Velbrook Companion $(tr -d '[:space:]' <"$root/VERSION")"
"$build/bench/window_bench" "$build/companion/entry/velbrook-companion" "$title" "$idle_seconds" \
  2>"$work/window.err" | python3 -c '
import json, sys
result = json.loads(sys.stdin.read())
result["page"] = sys.argv[1]
print(json.dumps(result, sort_keys=True))' "$page"
