#!/bin/sh
# Runs a test program inside a private session bus with an unlocked headless keyring, so the
# Secret Service cases run the real thing without touching the user's own keyring.
# Exit code 77 (a skip) when no keyring can be started on this machine.
set -u
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "SKIPPED: dbus-run-session or gnome-keyring-daemon is not installed" >&2
  exit 77
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c '
  if ! printf "velbrook-test\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
    echo "SKIPPED: the headless keyring could not start" >&2
    exit 77
  fi
  exec "$@"' keyring-session "$@"
