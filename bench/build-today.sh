#!/bin/sh
# Builds mail_ingest_bench on the store's write path as it was before the bulk work (commit
# 15dc4e5: one full-text flush per message, two syncs per attachment file, serial parsing, the
# write-ahead log throughout), so that `mail_ingest_bench --today <path>` measures "today's"
# bytes and peak RSS in the same run and on the same files as ours. The bench's own sources
# come from this checkout, so both sides make the same corpus; they build against the old
# library because the bench checks for the pipeline before it uses it.
#
# Usage: bench/build-today.sh [DIR]   (default /var/tmp/corvane-today)
# Prints the path of the bench it built.
set -eu

rev=15dc4e5
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-/var/tmp/corvane-today}

if [ ! -f "$dir/src/.rev-$rev" ]; then
  rm -rf "$dir/src"
  mkdir -p "$dir/src"
  git -C "$top" archive "$rev" | tar -x -C "$dir/src"
  touch "$dir/src/.rev-$rev"
fi
cp "$top/bench/mail_ingest_bench.cc" "$top/bench/raw_mail_corpus.h" "$top/bench/mail_corpus.h" \
  "$dir/src/bench/"

# The pinned SQLite tarball of this checkout's build, if it has one, saves fetching it again
# (CMake checks its SHA-256 either way).
tarball=$(ls "$top"/build/_deps/sqlite/*.tgz 2>/dev/null | head -n 1 || true)
if [ -n "$tarball" ]; then
  mkdir -p "$dir/build/_deps/sqlite"
  cp -n "$tarball" "$dir/build/_deps/sqlite/"
fi

launcher=
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
# shellcheck disable=SC2086
cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $launcher >&2
ninja -C "$dir/build" mail_ingest_bench >&2
echo "$dir/build/bench/mail_ingest_bench"
