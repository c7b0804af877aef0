#!/usr/bin/env bash
# Fails on code under src/ that reads the system's wall clock itself instead of taking the
# time from a runtime::Clock (runtime/clock.h): std::chrono::system_clock::now(), the C
# library's time(), gettimeofday() and clock_gettime(CLOCK_REALTIME, ...), and core's
# unix_time_now() outside core. A clock that is handed in is what lets tests of snooze
# releases, the outbox, dates and expiry run on a manual clock without sleeping.
# Allowed: runtime/clock.cc (the real clock itself), and in core, which sits below the
# runtime layer and cannot be handed a Clock, time.cc (unix_time_now) and random.cc (the
# millisecond field of UUIDv7 ids, which orders ids rather than telling a time).
# Usage: check-wall-time.sh [REPO_ROOT]; the tests run it on the repository and on a small
# tree with planted reads.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

allowed='^src/(runtime/clock\.cc|core/time\.cc|core/random\.cc):'
pattern='system_clock::now[[:space:]]*\(|(^|[^A-Za-z0-9_.>])(std::|::)?time[[:space:]]*\([[:space:]]*(nullptr|NULL|0)[[:space:]]*\)|\bgettimeofday[[:space:]]*\(|\bclock_gettime[[:space:]]*\([[:space:]]*CLOCK_REALTIME'

found=$(find src -type f \( -name '*.cc' -o -name '*.h' -o -name '*.inc' \) -print0 | sort -z |
  xargs -0 grep -nE "$pattern" | grep -vE "$allowed" || true)
outside_core=$(find src -type f \( -name '*.cc' -o -name '*.h' \) -not -path 'src/core/*' -print0 |
  sort -z | xargs -0 grep -nE '\bunix_time_now[[:space:]]*\(' || true)
all=$(printf '%s\n%s\n' "$found" "$outside_core" | sed '/^$/d' | sort -t: -k1,1 -k2,2n)
if [[ -n "$all" ]]; then
  while IFS= read -r line; do
    echo "wall time: ${line%%:*}:$(cut -d: -f2 <<<"$line"): reads the system clock; take the time from a runtime::Clock"
  done <<<"$all"
  echo "wall time: FAILED ($(wc -l <<<"$all") places)"
  exit 1
fi
echo "wall time: ok"
