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
"$@"
