#!/usr/bin/env bash
# Runs the message-security fuzz target for N seconds (default 300) from a small seed
# corpus made here: an armored and a binary OpenPGP message shape, a BER CMS shape with
# indefinite lengths and a constructed OCTET STRING, and Authentication-Results fields.
set -euo pipefail
target=${1:?usage: run_security_fuzz.sh FUZZER [SECONDS]}
seconds=${2:-300}
corpus=$(mktemp -d /tmp/security-fuzz-corpus.XXXXXX)
printf '\x00\xc1\x0c\x03\x01\x02\x03\x04\x05\x06\x07\x08\x01\x00\x00\xd2\x05\x01abcd' > "$corpus/pgp.bin"
printf '\x00-----BEGIN PGP MESSAGE-----\n\nwcBMAwECAwQFBgcIAQAA\n=AAAA\n-----END PGP MESSAGE-----\n' > "$corpus/pgp.asc"
printf '\x01\x30\x80\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0\x80\x24\x80\x04\x02hi\x04\x01!\x00\x00\x00\x00\x00\x00' > "$corpus/ber.der"
printf '\x02Authentication-Results: mx.example.com; spf=pass (ok; x) smtp.mailfrom=a@b;\r\n dkim=pass header.d="b.de"; dmarc=fail\r\n' > "$corpus/ar.txt"
"$target" -artifact_prefix=/tmp/security-fuzz- -max_len=65536 -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 "$corpus"
