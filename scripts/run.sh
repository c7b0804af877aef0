#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program with the given arguments. With no
# arguments it serves the web interface on a loopback port and prints the URL to open.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
[ $# -eq 0 ] && set -- --http
exec build/corvane-desktop "$@"
