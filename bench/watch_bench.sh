#!/usr/bin/env bash
# Idle cost of the headless watcher: `watch` on a log that does not change, against the relay
# emulator, for IDLE_SECONDS (60 by default) after a 5 s settling time. Prints one JSON object:
# CPU seconds used while idle (user + system), that as a share of one core, and the resident
# memory at the start and end of the idle window and its peak.
#
#   bench/watch_bench.sh BUILD_DIR [IDLE_SECONDS]
set -euo pipefail
build="$1"
idle_seconds="${2:-60}"
companion="$build/companion/entry/velbrook-companion"
emulator="$build/tools/relay-emulator/velbrook-relay-emulator"
demo_setup="$build/tools/demo-setup/velbrook-demo-setup"
game_session="$build/tools/game-session/velbrook-game-session"

# shellcheck source=SCRIPTDIR/../tools/demo-setup/demo-lib.sh
source "$(dirname "$0")/../tools/demo-setup/demo-lib.sh"
demo_begin velbrook-watch-idle
work="$demo_work"
demo_start_emulator "$emulator"

credential="$APPDATA/credential.json"
"$demo_setup" pair --relay-url "$relay_url" --credential-file "$credential" --channel-id 4242 \
  --channel-login streamer >/dev/null 2>&1
"$game_session" --game-root "$work/game" --seconds 30 --crash >/dev/null 2>&1 || true
log="$work/game/logs/Velbrook.log"
"$demo_setup" approve --state-db "$work/state.sqlite3" --channel-login streamer --log "$log" >/dev/null

"$companion" -m companion.velbrook_companion watch --log "$log" --feedback-out "$work/feedback.csv" \
  --state-db "$work/state.sqlite3" --ebs-credential-file "$credential" >/dev/null 2>&1 &
pid="$!"
demo_track "$pid"

ticks_per_second="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
status_kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$pid/status"; }

sleep 5
start_ticks="$(cpu_ticks)"
start_rss="$(status_kib VmRSS)"
sleep "$idle_seconds"
end_ticks="$(cpu_ticks)"
end_rss="$(status_kib VmRSS)"
peak_rss="$(status_kib VmHWM)"
awk -v t0="$start_ticks" -v t1="$end_ticks" -v hz="$ticks_per_second" -v s="$idle_seconds" \
  -v r0="$start_rss" -v r1="$end_rss" -v peak="$peak_rss" 'BEGIN {
    cpu = (t1 - t0) / hz
    printf "{\"idle_seconds\": %d, \"cpu_seconds\": %.2f, \"cpu_percent_of_one_core\": %.3f, ", s, cpu, 100 * cpu / s
    printf "\"rss_kib_start\": %d, \"rss_kib_end\": %d, \"peak_rss_kib\": %d}\n", r0, r1, peak
  }'
