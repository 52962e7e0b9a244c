#!/usr/bin/env bash
# SIGTERM and Ctrl+C (SIGINT) stop a running `watch` within one poll interval plus the relay
# time-out, and it exits 0. The relay answers slowly, so the signal may land during a relay call.
#
#   watch_signals.sh COMPANION RELAY_EMULATOR DEMO_SETUP GAME_SESSION
set -euo pipefail
set -m  # background jobs keep the default SIGINT action, as a program started from a console does

companion="$1" emulator="$2" demo_setup="$3" game_session="$4"
interval=2
relay_timeout=3
limit_ms=$(( (interval + relay_timeout) * 1000 + 1500 ))
fail() { echo "FAIL: $*" >&2; exit 1; }

# shellcheck source=SCRIPTDIR/../../tools/demo-setup/demo-lib.sh
source "$(dirname "$0")/../../tools/demo-setup/demo-lib.sh"
demo_begin velbrook-watch-signals
work="$demo_work"
demo_start_emulator "$emulator" || fail "the relay emulator did not start"

credential="$APPDATA/credential.json"
"$demo_setup" pair --relay-url "$relay_url" --credential-file "$credential" --channel-id 4242 \
  --channel-login streamer >/dev/null 2>&1 || fail "pairing failed"
# A session that crashed: snapshots and no goodbye, so every heartbeat is published.
"$game_session" --game-root "$work/game" --seconds 20 --crash >/dev/null 2>&1 || true
log="$work/game/logs/Velbrook.log"
[[ -s "$log" ]] || fail "the game session wrote no log"
"$demo_setup" approve --state-db "$work/state.sqlite3" --channel-login streamer --log "$log" \
  >/dev/null || fail "approval failed"

# Every relay answer from now on takes 2.5 s.
"$demo_setup" fault --relay-url "$relay_url" --body '{"delay_ms": 2500, "count": 1000}' \
  || fail "the emulator took no fault"

for signal in TERM INT; do
  out="$work/watch-$signal.out"
  "$companion" -m companion.velbrook_companion watch --log "$log" \
    --feedback-out "$work/feedback-$signal.csv" --state-db "$work/state.sqlite3" \
    --ebs-credential-file "$credential" --interval-seconds "$interval" --heartbeat-seconds 0.5 \
    --relay-timeout-seconds "$relay_timeout" >"$out" 2>"$work/watch-$signal.err" &
  pid="$!"
  demo_track "$pid"
  # Wait for the first cycle, then for the next poll's relay call to be under way.
  for _ in $(seq 1 400); do [[ -s "$out" ]] && break; sleep 0.05; done
  [[ -s "$out" ]] || fail "watch ran no cycle: $(cat "$work/watch-$signal.err")"
  sleep 2.5
  start_ms=$(date +%s%3N)
  kill -s "$signal" "$pid"
  code=0
  wait "$pid" || code=$?
  elapsed_ms=$(( $(date +%s%3N) - start_ms ))
  [[ "$code" -eq 0 ]] || fail "SIG$signal: exit code $code (want 0): $(tail -n 3 "$work/watch-$signal.err")"
  (( elapsed_ms <= limit_ms )) || fail "SIG$signal: stopped after $elapsed_ms ms (limit $limit_ms ms)"
  echo "SIG$signal: exit 0 after $elapsed_ms ms (limit $limit_ms ms)"
done
