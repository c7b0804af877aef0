#!/usr/bin/env bash
# Fails on any #include that runs against the layers of ARCHITECTURE.md. The folders under
# src/ are the layers; a folder includes itself and the folders its row below names, and
# nothing else, so no two folders can include each other. Inside src/net/ the protocol
# clients have their own order, and none of them reads the vault (storage/vault.h).
# A folder missing from the table fails too, so a new folder gets its row first.
# Usage: check-layers.sh [REPO_ROOT]; the tests run it on the repository and on a small
# tree with planted faults.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

# Bottom first: core -> runtime/platform/config -> storage -> net -> accounts -> crypto
# -> mail -> groupware/pst/diagnostics/updater -> demo -> send -> sync -> app.
declare -A below=(
  [core]=""
  [runtime]="core"
  [platform]="core"
  [config]="core"
  [storage]="core runtime platform config"
  [net]="core runtime platform config storage"
  [accounts]="core runtime platform config storage net"
  [crypto]="core runtime platform config storage net accounts"
  [mail]="core runtime platform config storage net accounts crypto"
  [groupware]="core runtime platform config storage net accounts crypto mail"
  # A PST archive brings contacts, events and tasks along, so pst sits over groupware.
  [pst]="core runtime platform config storage net accounts crypto mail groupware"
  [diagnostics]="core runtime platform config storage net accounts crypto mail"
  [updater]="core runtime platform config storage net accounts crypto mail"
  [demo]="core runtime platform config storage net accounts crypto mail groupware pst diagnostics updater"
  [send]="core runtime platform config storage net accounts crypto mail groupware pst diagnostics updater demo"
  [sync]="core runtime platform config storage net accounts crypto mail groupware pst diagnostics updater demo send"
  [app]="core runtime platform config storage net accounts crypto mail groupware pst diagnostics updater demo send sync"
)
# Inside src/net/: the account parameters and HTTP at the bottom, JMAP over our server's
# API (a server account's JMAP session starts from its server token).
declare -A net_below=(
  [account_ref.h]=""
  [http]="account_ref.h"
  [imap]="account_ref.h"
  [smtp]="account_ref.h"
  [dav]="account_ref.h http"
  [server_api]="account_ref.h http"
  [jmap]="account_ref.h http server_api"
)

# One awk pass over every source file; the tables go in as "folder=list;..." texts.
table() {  # table NAME -> "key=v v;key=v;..."
  local -n t="$1"
  local k out=""
  for k in "${!t[@]}"; do out+="$k=${t[$k]};"; done
  printf '%s' "$out"
}

find src -type f \( -name '*.h' -o -name '*.cc' -o -name '*.inc' \) -print0 | sort -z |
  xargs -0 -r awk -v below="$(table below)" -v net_below="$(table net_below)" '
function load(text, into,    rows, n, i, kv) {
  n = split(text, rows, ";")
  for (i = 1; i <= n; i++) {
    if (rows[i] == "") continue
    split(rows[i], kv, "=")
    into[kv[1]] = " " kv[2] " "
  }
}
function report(msg) { print "layering: " FILENAME ":" msg; bad++ }
BEGIN {
  load(below, B); load(net_below, N); bad = 0
}
FNR == 1 {
  rel = substr(FILENAME, 5)  # without "src/"
  folder = rel; sub(/\/.*/, "", folder)
  if (rel == "main.cc") nextfile
  if (!(folder in B)) { report("0: folder src/" folder "/ has no row in the layer table"); nextfile }
  netsub = ""
  if (folder == "net") {
    netsub = substr(rel, 5); sub(/\/.*/, "", netsub)
    if (!(netsub in N)) { report("0: src/net/" netsub " has no row in the net table"); nextfile }
  }
}
/^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"/ {
  target = $0
  sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*"/, "", target)
  sub(/".*/, "", target)
  if (index(target, "/") == 0) next
  to = target; sub(/\/.*/, "", to)
  if (!(to in B)) next  # not one of our folders
  if (to != folder && index(B[folder], " " to " ") == 0) {
    report(FNR ": #include \"" target "\" (" folder " may not include " to ")")
    next
  }
  if (folder == "net") {
    if (target == "storage/vault.h") {
      report(FNR ": #include \"" target "\" (protocol clients know parameters, not the vault)")
    } else if (to == "net") {
      tsub = substr(target, 5); sub(/\/.*/, "", tsub)
      if (tsub != netsub && index(N[netsub], " " tsub " ") == 0) {
        report(FNR ": #include \"" target "\" (net/" netsub " may not include net/" tsub ")")
      }
    }
  }
}
END {
  if (bad != 0) { print "layering: FAILED (" bad " includes)"; exit 1 }
}
' || exit 1
echo "layering: ok"
