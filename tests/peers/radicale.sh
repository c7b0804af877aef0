#!/usr/bin/env bash
# A radicale CalDAV/CardDAV server on 127.0.0.1 for one test, in the test's own folder.
#
#   radicale.sh start DIR PORT https|http   writes a test CA and a server certificate for
#       localhost/127.0.0.1 (ca.crt, server.crt, server.key), the user "alice" with a
#       random password (DIR/password), a config, starts the server (DIR/pid), waits
#       until it answers and makes the calendar /alice/cal/ and the address book
#       /alice/book/.
#   radicale.sh stop DIR                    stops the server started in DIR.
set -euo pipefail

write_certificates() {
  local dir=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=corvane test CA" -keyout "$dir/ca.key" -out "$dir/ca.crt" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=localhost" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.crt" 2>/dev/null
  chmod 600 "$dir/ca.key" "$dir/server.key"
}

start() {
  local dir=$1 port=$2 scheme=$3 ssl=False
  [ "$scheme" = https ] && ssl=True
  write_certificates "$dir"
  openssl rand -hex 12 > "$dir/password"
  printf 'alice:%s\n' "$(cat "$dir/password")" > "$dir/users"
  mkdir -p "$dir/collections"
  cat > "$dir/config" <<CONF
[server]
hosts = 127.0.0.1:$port
ssl = $ssl
certificate = $dir/server.crt
key = $dir/server.key
[auth]
type = htpasswd
htpasswd_filename = $dir/users
htpasswd_encryption = plain
[storage]
filesystem_folder = $dir/collections
[logging]
level = warning
CONF
  # Debian's radicale loads only under the system interpreter.
  /usr/bin/python3 -m radicale --config "$dir/config" > "$dir/radicale.log" 2>&1 &
  echo $! > "$dir/pid"
  local base="$scheme://localhost:$port" auth
  auth="alice:$(cat "$dir/password")"
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null --cacert "$dir/ca.crt" -u "$auth" "$base/"; then break; fi
    sleep 0.1
  done
  curl -sf -o /dev/null --cacert "$dir/ca.crt" -u "$auth" -X MKCALENDAR "$base/alice/cal/"
  curl -sf -o /dev/null --cacert "$dir/ca.crt" -u "$auth" -X MKCOL \
    -H 'Content-Type: application/xml' --data-binary @- "$base/alice/book/" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<D:mkcol xmlns:D="DAV:" xmlns:CR="urn:ietf:params:xml:ns:carddav">
  <D:set><D:prop><D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype></D:prop></D:set>
</D:mkcol>
XML
}

# True once process $1 is gone; false when it is still there after about $2 seconds. The
# server is no child of whoever stops it, so there is nothing to wait on but its pid.
wait_gone() {
  local i
  for ((i = 0; i < $2 * 50; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.02
  done
  return 1
}

# SIGTERM, a few seconds to end, then SIGKILL: a server that hangs never holds up a test.
stop() {
  local dir=$1 pid
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    if kill -TERM "$pid" 2>/dev/null && ! wait_gone "$pid" 5; then
      echo "radicale.sh: radicale ($pid) did not end on SIGTERM: killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
      wait_gone "$pid" 5 || echo "radicale.sh: radicale ($pid) outlived SIGKILL" >&2
    fi
    rm -f "$dir/pid"
  fi
}

case "${1:-}" in
  start) start "$2" "$3" "$4" ;;
  stop) stop "$2" ;;
  *) echo "usage: $0 start DIR PORT https|http | stop DIR" >&2; exit 2 ;;
esac
