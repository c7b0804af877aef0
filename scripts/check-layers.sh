#!/usr/bin/env bash
# Fails when an include runs against the layers (see ARCHITECTURE.md):
#   - nothing under src/ but src/app/ and src/main.cc includes "app/...";
#   - the protocol clients under src/net/{imap,smtp,jmap,http,server_api,dav}/ include
#     neither "accounts/...", "mail/..." nor "storage/vault.h".
# Usage: check-layers.sh [REPO_ROOT]; the tests run it on the repository.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

bad=0
report() {
  echo "layering: $1:$2"
  bad=$((bad + 1))
}

while IFS= read -r -d '' file; do
  case "$file" in
    src/app/* | src/main.cc) continue ;;
  esac
  while IFS= read -r line; do
    report "$file" "$line (only src/app/ and src/main.cc include app/)"
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"app/' "$file" || true)
done < <(find src -type f \( -name '*.h' -o -name '*.cc' -o -name '*.inc' \) -print0 | sort -z)

for dir in imap smtp jmap http server_api dav; do
  [ -d "src/net/$dir" ] || continue
  while IFS= read -r -d '' file; do
    while IFS= read -r line; do
      report "$file" "$line (protocol clients know parameters, not accounts, mail or the vault)"
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(accounts/|mail/|storage/vault\.h")' "$file" || true)
  done < <(find "src/net/$dir" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.inc' \) -print0 | sort -z)
done

if [ "$bad" -ne 0 ]; then
  echo "layering: FAILED ($bad includes)"
  exit 1
fi
echo "layering: ok"
