#!/usr/bin/env bash
# Runs the PST fuzz target for N seconds (default 300), seeded with the shared test
# archives (../shared/testdata/pst beside the repository) as whole files and with the
# compressed RTF values of the test writer's cases.
set -euo pipefail
target=${1:?usage: run_pst_fuzz.sh FUZZER [SECONDS]}
seconds=${2:-300}
repo=$(cd "$(dirname "$0")/.." && pwd)
corpus=$(mktemp -d /tmp/pst-fuzz-corpus.XXXXXX)
for f in "$repo"/../shared/testdata/pst/*.pst; do
  [ -e "$f" ] || continue
  { printf '\x00'; cat "$f"; } > "$corpus/$(basename "$f").seed"
done
# An RTF seed: the published LZFu example.
printf '\x01\x2d\x00\x00\x00\x2b\x00\x00\x00\x4c\x5a\x46\x75\xf1\xc5\xc7\xa7\x03\x00\x0a\x00\x72\x63\x70\x67\x31\x32\x35\x42\x32\x0a\xf3\x20\x68\x65\x6c\x09\x00\x20\x62\x77\x05\xb0\x6c\x64\x7d\x0a\x80\x0f\xa0' > "$corpus/rtf.seed"
"$target" -artifact_prefix=/tmp/pst-fuzz- -max_len=4200000 -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=60 "$corpus"
