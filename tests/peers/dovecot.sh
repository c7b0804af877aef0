#!/usr/bin/env bash
# Starts or stops a private dovecot IMAP server on 127.0.0.1 for tests.
#
#   dovecot.sh start DIR IMAPS_PORT IMAP_PORT [SEPARATOR [MAX_MAIL_SIZE]]
#   dovecot.sh stop DIR
#
# start lays out DIR (which must exist and be empty): a test CA and a server certificate
# for localhost/127.0.0.1 (ca.crt, server.crt, server.key), a passwd-file user
# (user name in DIR/user, password in DIR/password), Maildir storage under DIR/mail,
# dovecot.conf, and runtime folders run/ and state/ with the log in DIR/dovecot.log.
# IMAPS_PORT takes implicit TLS, IMAP_PORT plain IMAP with STARTTLS (LOGIN only after
# STARTTLS). SEPARATOR sets the namespace hierarchy separator; without it the Maildir++
# default "." is used (an empty SEPARATOR too). MAX_MAIL_SIZE (e.g. "20k") makes the server
# refuse larger messages, as a quota does ("NO [LIMIT]"). start returns once both ports
# accept connections.
#
# stop ends the server by the pid in DIR/run/master.pid, waits for it, and kills any
# process still working inside DIR, so that no dovecot process outlives a test.
#
# dovecot's master must run as root; the login processes run as dovenull and the mail
# processes as dovecot, which is why DIR is opened to them.
set -euo pipefail

die() { echo "dovecot.sh: $*" >&2; exit 1; }

wait_port() {
  local port=$1 i
  for ((i = 0; i < 200; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Processes whose working folder or root lies inside DIR: the master's helpers work in
# run/, the login processes are chrooted into run/login, the mail processes in mail/.
processes_in() {
  local dir=$1
  find /proc -mindepth 2 -maxdepth 2 \( -name cwd -o -name root \) \
    \( -lname "$dir" -o -lname "$dir/*" \) 2>/dev/null | cut -d/ -f3 | sort -u
}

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

write_config() {
  local dir=$1 imaps_port=$2 imap_port=$3 separator=$4 max_size=$5 sep_line="" quota=""
  [ -n "$separator" ] && sep_line="  separator = $separator"
  [ -n "$max_size" ] && quota="mail_plugins = \$mail_plugins quota
plugin {
  quota = count:User quota
  quota_vsizes = yes
  quota_max_mail_size = $max_size
}"
  cat > "$dir/dovecot.conf" <<CONF
instance_name = corvane-test-$(basename "$dir")
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = imap
listen = 127.0.0.1
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = 1
ssl = yes
ssl_cert = <$dir/server.crt
ssl_key = <$dir/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = plain login
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}
userdb {
  driver = static
  args = uid=dovecot gid=dovecot home=$dir/mail/%u
}
mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
$sep_line
  mailbox Drafts {
    special_use = \\Drafts
    auto = create
  }
  mailbox Sent {
    special_use = \\Sent
    auto = create
  }
  mailbox Trash {
    special_use = \\Trash
    auto = create
  }
  mailbox Junk {
    special_use = \\Junk
    auto = create
  }
  mailbox Archive {
    special_use = \\Archive
    auto = create
  }
}
$quota
service imap-login {
  inet_listener imap {
    port = $imap_port
  }
  inet_listener imaps {
    port = $imaps_port
    ssl = yes
  }
}
CONF
}

start() {
  [ $# -ge 3 ] || die "usage: start DIR IMAPS_PORT IMAP_PORT [SEPARATOR [MAX_MAIL_SIZE]]"
  local dir imaps_port=$2 imap_port=$3 separator=${4:-} max_size=${5:-}
  dir=$(cd "$1" && pwd -P)
  [ "$(id -u)" = 0 ] || die "dovecot's master must be started as root"
  command -v dovecot >/dev/null || die "dovecot is not installed (package dovecot-imapd)"
  chmod 755 "$dir"
  mkdir -p "$dir/run" "$dir/state" "$dir/mail"
  write_certificates "$dir"
  echo "corvane" > "$dir/user"
  openssl rand -hex 12 > "$dir/password"
  echo "corvane:{PLAIN}$(cat "$dir/password")::::::" > "$dir/passwd"
  chown root:dovecot "$dir/passwd"
  chmod 640 "$dir/passwd"
  chown dovecot:dovecot "$dir/mail"
  write_config "$dir" "$imaps_port" "$imap_port" "$separator" "$max_size"
  doveconf -c "$dir/dovecot.conf" -n > /dev/null || die "configuration refused"
  # The daemon must not hold our caller's output open: whoever reads it would wait forever.
  dovecot -c "$dir/dovecot.conf" </dev/null >"$dir/start.out" 2>&1 ||
    die "dovecot did not start: $(cat "$dir/start.out" "$dir/dovecot.log" 2>/dev/null)"
  if ! wait_port "$imaps_port" || ! wait_port "$imap_port"; then
    stop "$dir"
    die "dovecot is not listening on $imaps_port/$imap_port"
  fi
}

# Waits until process $1 is gone, at most about $2 seconds; fails when it is still there.
wait_gone() {
  local i
  for ((i = 0; i < $2 * 50; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.02
  done
  return 1
}

stop() {
  [ $# -ge 1 ] || die "usage: stop DIR"
  local dir pid p
  dir=$(cd "$1" && pwd -P)
  if [ -s "$dir/run/master.pid" ]; then
    pid=$(cat "$dir/run/master.pid")
    if kill -TERM "$pid" 2>/dev/null; then
      wait_gone "$pid" 5 || { echo "dovecot.sh: master ($pid) did not end on SIGTERM: killed" >&2; kill -KILL "$pid" 2>/dev/null; } || true
    fi
  fi
  for p in $(processes_in "$dir"); do
    kill -KILL "$p" 2>/dev/null || true
  done
  for p in $(processes_in "$dir"); do
    wait_gone "$p" 5 || true
  done
  [ -z "$(processes_in "$dir")" ] || die "processes left in $dir"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) shift; stop "$@" ;;
  *) die "usage: dovecot.sh start DIR IMAPS_PORT IMAP_PORT [SEPARATOR [MAX_MAIL_SIZE]] | stop DIR" ;;
esac
