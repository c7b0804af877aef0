#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a fresh gnome-keyring whose login
# keyring is created and unlocked with a test password. Must be started by
# dbus-run-session. Everything lives in a temporary HOME that is removed afterwards.
#   keyring_session.sh COMMAND [ARGS...]
set -euo pipefail
work="$(mktemp -d)"
trap 'kill "${GNOME_KEYRING_PID:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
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
