#!/usr/bin/env bash
# Runs clang's thread-safety analysis over every source file under src/, with the flags
# the build compiles it with (BUILD_DIR/compile_commands.json), and fails on any finding:
# guarded data touched without its lock, a REQUIRES function called without it, a lock
# taken twice or left held. Only the analysis runs (-fsyntax-only); nothing is built.
# With FILE arguments it checks those files instead (C++20, src/ on the include path),
# which is how the tests prove that a planted fault is caught.
# Usage: check-thread-safety.sh BUILD_DIR [FILE...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: check-thread-safety.sh BUILD_DIR [FILE...]}"
shift
clang="${CLANGXX:-clang++}"
if ! command -v "$clang" >/dev/null 2>&1; then
  echo "thread safety: $clang not found (scripts/install-deps.sh installs clang)"
  exit 1
fi
jobs="${THREAD_SAFETY_JOBS:-$(nproc 2>/dev/null || echo 4)}"
# scripts/thread-safety-include stands in for the standard headers that older clang
# cannot read from libstdc++ (it is searched before them, and only by this check).
analysis=(-fsyntax-only -Wthread-safety -Werror=thread-safety -Wno-unknown-warning-option
          -isystem "$root/scripts/thread-safety-include")

if [[ $# -gt 0 ]]; then
  status=0
  for f in "$@"; do
    "$clang" -std=c++20 -I"$root/src" "${analysis[@]}" "$f" || status=1
  done
  if [[ $status -eq 0 ]]; then echo "thread safety: ok"; else echo "thread safety: FAILED"; fi
  exit $status
fi

db="$build/compile_commands.json"
if [[ ! -f "$db" ]]; then
  echo "thread safety: $db missing (configure with CMAKE_EXPORT_COMPILE_COMMANDS)"
  exit 1
fi
# Each source file of src/ with its compile command, less the output and dependency
# options and the GCC warning flags, run in parallel; clang prints what it finds.
exec python3 - "$db" "$root/src/" "$clang" "$jobs" "${analysis[@]}" <<'PY'
import concurrent.futures, json, shlex, subprocess, sys

db, src, clang, jobs, analysis = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:]
runs = []
for entry in json.load(open(db)):
    if not entry["file"].startswith(src):
        continue
    args = entry.get("arguments") or shlex.split(entry["command"])
    kept, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif a in ("-c", "-MD", "-MMD") or (a.startswith("-W") and not a.startswith("-Wl")):
            pass
        else:
            kept.append(a)
    runs.append((entry["directory"], [clang] + kept + analysis))
if not runs:
    print(f"thread safety: no sources of {src} in {db}")
    sys.exit(1)


def run(job):
    directory, command = job
    done = subprocess.run(command, cwd=directory, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout


failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for code, output in pool.map(run, runs):
        if output:
            sys.stdout.write(output)
        if code != 0:
            failed += 1
if failed:
    print(f"thread safety: FAILED ({failed} of {len(runs)} files)")
    sys.exit(1)
print(f"thread safety: ok ({len(runs)} files)")
PY
