#!/usr/bin/env bash
# Fails on code under src/ that tells errors apart by their worded text: comparing a
# `text()` or `detail()` with ==/!=, or searching one (starts_with, ends_with, find,
# rfind, contains, compare). Texts are for people and get reworded; a caller that acts on
# one failure tests its ErrorCode (core/error_code.h) instead.
# Usage: check-error-identity.sh [REPO_ROOT]; the tests run it on the repository and on a
# small tree with planted faults.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

# A call of text(...) or detail() with its argument list (no nested parentheses but the
# empty pair of error()), followed or preceded by a comparison or a search.
call='\b(text|detail)\([a-z_]*\)'
searched='\)?\.(starts_with|ends_with|find|rfind|contains|compare)\('
pattern="${call}[[:space:]]*(==|!=)|(==|!=)[[:space:]]*[][A-Za-z0-9_.:>()-]*\.${call}|${call}${searched}"

found=$(find src -type f \( -name '*.cc' -o -name '*.h' -o -name '*.inc' \) -print0 | sort -z |
  xargs -0 grep -nE "$pattern" || true)
if [[ -n "$found" ]]; then
  while IFS= read -r line; do
    echo "error identity: ${line%%:*}:$(cut -d: -f2 <<<"$line"): compares an error text; test its ErrorCode"
  done <<<"$found"
  echo "error identity: FAILED ($(wc -l <<<"$found") places)"
  exit 1
fi
echo "error identity: ok"
