#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a fresh gnome-keyring whose login
# keyring is created and unlocked with a test password. Must be started by
# dbus-run-session. Everything lives in a temporary HOME that is removed afterwards.
#   keyring_session.sh COMMAND [ARGS...]
set -euo pipefail
work="$(mktemp -d)"
# The daemon is no child of this script (it forks away), so its end is watched by its pid:
# SIGTERM, a few seconds, then SIGKILL; one that outlives even that is reported, not waited on.
stop_keyring() {
  local pid=${GNOME_KEYRING_PID:-} i
  if [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; then
    for ((i = 0; i < 250; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "keyring_session.sh: gnome-keyring-daemon ($pid) did not end on SIGTERM: killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$work"
}
trap stop_keyring EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf '%s' 'corvane-keyring-test-password' |
        gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_PID CORVANE_KEYRING_SESSION=1
# The daemon takes its bus name a moment after it answered. A request before then has the
# bus start another keyring daemon on its own, under the real HOME and without the login
# keyring made here, so the command waits for this one's name first (a hang guard of 30 s).
for _ in $(seq 300); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
     grep -q 'boolean true'; then
    break
  fi
  sleep 0.1
done
"$@"
