#!/bin/bash
# A throw-away Cyrus IMAP 3.6 JMAP server on 127.0.0.1 for the peer tests.
#
#   cyrus_jmap.sh start DIR HTTP_PORT HTTPS_PORT USER PASS [WATCH_PID]
#   cyrus_jmap.sh passwd DIR USER PASS
#   cyrus_jmap.sh expire DIR
#   cyrus_jmap.sh stop DIR
#
# Everything lives in DIR (keep it short: the lmtp socket path must stay below 108
# bytes). start makes a test CA (DIR/tls/ca.pem, what clients trust) and a server
# certificate for localhost, 127.0.0.1 and *.example.test, writes imapd.conf and
# cyrus.conf, creates USER with an INBOX and prints "READY" once JMAP answers on both
# listeners. With WATCH_PID a watchdog stops the server when that process is gone, so a
# crashed test leaves nothing running. Must run as root: master drops to user cyrus.
# Only cyrus-common, cyrus-caldav and sasl2-bin are needed (never the cyrus-imapd
# package, which would replace dovecot-imapd).
set -u
unset CYRUS_USER CYRUS_GROUP   # Cyrus would take these as the unix account to run as

BIN=/usr/lib/cyrus/bin
USING='"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]'

die() { printf 'cyrus_jmap: %s\n' "$*" >&2; exit 1; }

make_certs() {
    local T=$1/tls
    mkdir -p "$T"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "/CN=corvane cyrus test CA" -keyout "$T/ca.key" -out "$T/ca.pem" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        >/dev/null 2>&1 || return 1
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
        -keyout "$T/key.pem" -out "$T/server.csr" >/dev/null 2>&1 || return 1
    printf 'subjectAltName=DNS:localhost,DNS:*.example.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' \
        > "$T/server.ext"
    openssl x509 -req -in "$T/server.csr" -CA "$T/ca.pem" -CAkey "$T/ca.key" -CAcreateserial \
        -days 2 -extfile "$T/server.ext" -out "$T/cert.pem" >/dev/null 2>&1 || return 1
    rm -f "$T/ca.key" "$T/server.csr"
    chmod 600 "$T/key.pem"
}

write_configs() {
    local D=$1 http_port=$2 https_port=$3
    cat > "$D/imapd.conf" <<EOF
configdirectory: $D/conf
partition-default: $D/spool
defaultpartition: default
sievedir: $D/sieve
lmtpsocket: $D/conf/socket/lmtp
idlesocket: $D/conf/socket/idle
notifysocket: $D/conf/socket/notify
servername: localhost
virtdomains: userid
syslog_prefix: corvane-cyrus-test
allowplaintext: yes
sasl_mech_list: PLAIN LOGIN
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $D/sasldb2
httpmodules: jmap caldav carddav
conversations: yes
conversations_db: twoskip
autocreate_quota: 0
autocreate_post: yes
autocreate_inbox_folders: Drafts | Sent | Trash
autocreate_subscribe_folders: Drafts | Sent | Trash
xlist-drafts: Drafts
xlist-sent: Sent
xlist-trash: Trash
search_engine: none
tls_server_cert: $D/tls/cert.pem
tls_server_key: $D/tls/key.pem
EOF
    cat > "$D/cyrus.conf" <<EOF
START {
  recover   cmd="ctl_cyrusdb -C $D/imapd.conf -r"
}
SERVICES {
  http      cmd="httpd -C $D/imapd.conf" listen="127.0.0.1:$http_port" prefork=1
  https     cmd="httpd -s -C $D/imapd.conf" listen="127.0.0.1:$https_port" prefork=1
  lmtpunix  cmd="lmtpd -C $D/imapd.conf" listen="$D/conf/socket/lmtp" prefork=0
}
EVENTS {
}
DAEMON {
}
EOF
}

make_dirs() {
    local D=$1
    mkdir -p "$D"/conf/{db,proc,socket,log,msg,sync} "$D"/conf/{user,quota,lock}/{a..z} \
        "$D/spool/stage." "$D/sieve"
}

set_password() {  # DIR USER PASS
    printf '%s\n' "$3" | saslpasswd2 -p -c -f "$1/sasldb2" -u localhost "$2" 2>/dev/null \
        || die "saslpasswd2 failed"
    chown cyrus:mail "$1/sasldb2" && chmod 640 "$1/sasldb2"
}

# The pid of the master started from DIR, checked against its command line so that a
# stale pid file never makes us signal an unrelated process.
master_pid() {
    local p
    p=$(cat "$1/master.pid" 2>/dev/null) || return 1
    [ -n "$p" ] && kill -0 "$p" 2>/dev/null || return 1
    tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | grep -qF -- "-M $1/cyrus.conf" || return 1
    echo "$p"
}

jmap() {  # BASE USER PASS BODY
    curl -sS --max-time 20 -u "$2:$3" -H 'Content-Type: application/json' --data-binary "$4" "$1/jmap/"
}

# JMAP and DAV logins do not create a user's INBOX, and every request of a user without
# one answers 500. An LMTP delivery creates it (autocreate_post); the message is then
# destroyed again so the INBOX starts empty.
create_inbox() {  # DIR BASE USER PASS
    local msg r
    msg="From: setup <setup@localhost>\r\nTo: <$3>\r\nSubject: setup\r\nDate: $(date -R)\r\nMessage-ID: <setup-$$@localhost>\r\n\r\ncreates the INBOX\r\n"
    printf '%b' "$msg" | $BIN/deliver -C "$1/imapd.conf" -a "$3" "$3" || die "deliver to $3 failed"
    jmap "$2" "$3" "$4" '{'"$USING"',"methodCalls":[["Email/query",{"accountId":"'"$3"'"},"q"],["Email/set",{"accountId":"'"$3"'","#destroy":{"resultOf":"q","name":"Email/query","path":"/ids"}},"d"]]}' >/dev/null
    r=$(jmap "$2" "$3" "$4" '{'"$USING"',"methodCalls":[["Mailbox/query",{"accountId":"'"$3"'","filter":{"role":"inbox"}},"0"]]}')
    case "$r" in *'"ids":["'*) ;; *) die "INBOX of $3 not visible over JMAP: $r";; esac
}

do_stop() {  # DIR
    local D=$1 pid kids i w
    w=$(cat "$D/watchdog.pid" 2>/dev/null) && [ -n "$w" ] && [ "$w" != "$$" ] && kill -TERM "$w" 2>/dev/null
    rm -f "$D/watchdog.pid"
    pid=$(master_pid "$D") || { rm -f "$D/master.pid"; return 0; }
    kids=$(ps -o pid= --ppid "$pid" 2>/dev/null | tr -d ' ' | tr '\n' ' ')
    kill -TERM "$pid"   # master ends its children on SIGTERM
    for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    for i in $kids; do kill -0 "$i" 2>/dev/null && kill -KILL "$i" 2>/dev/null; done
    rm -f "$D/master.pid"
}

start_watchdog() {  # DIR WATCH_PID
    local D=$1 watched=$2 self
    (
        trap 'exit 0' TERM
        while kill -0 "$watched" 2>/dev/null; do sleep 0.5; done
        rm -f "$D/watchdog.pid"
        do_stop "$D"
    ) </dev/null >/dev/null 2>&1 &
    self=$!
    echo "$self" > "$D/watchdog.pid"
}

do_start() {  # DIR HTTP_PORT HTTPS_PORT USER PASS [WATCH_PID [EXTRA_CONF]]
    local D=$1 http_port=$2 https_port=$3 user=$4 pass=$5 watch=${6:-} extra=${7:-} base i
    [ "$(id -u)" = 0 ] || die "must run as root (master switches to the cyrus user itself)"
    id cyrus >/dev/null 2>&1 && [ -x $BIN/master ] && [ -x $BIN/httpd ] \
        || die "cyrus-common and cyrus-caldav are not installed"
    base=http://127.0.0.1:$http_port
    mkdir -p "$D" || die "cannot create $D"
    make_certs "$D" || die "openssl failed"
    write_configs "$D" "$http_port" "$https_port"
    # Lines of a test's own (such as the SMTP sink of EmailSubmission) go last.
    [ -n "$extra" ] && cat "$extra" >> "$D/imapd.conf"
    make_dirs "$D"
    set_password "$D" "$user" "$pass"
    chown -R cyrus:mail "$D" && chmod 750 "$D"
    chmod 755 "$D/tls" && chmod 644 "$D/tls/ca.pem"
    # -D: no fork, so $! is the master itself.
    ( cd "$D" && exec $BIN/master -C "$D/imapd.conf" -M "$D/cyrus.conf" -p "$D/master.pid" -D \
        </dev/null >>"$D/master.log" 2>&1 ) &
    echo $! > "$D/master.pid"
    [ -n "$watch" ] && start_watchdog "$D" "$watch"
    for i in $(seq 1 300); do
        curl -s -o /dev/null --max-time 2 "$base/" \
            && curl -s -o /dev/null --max-time 2 --cacert "$D/tls/ca.pem" "https://localhost:$https_port/" \
            && break
        master_pid "$D" >/dev/null || { cat "$D/master.log" >&2; die "master exited"; }
        sleep 0.05
    done
    curl -s -o /dev/null --max-time 2 "$base/" || { do_stop "$D"; die "HTTP port did not open"; }
    # Another program may have taken a port between its choice and master's bind: then
    # something else answers there, and a client would meet a certificate of another CA.
    curl -s -o /dev/null --max-time 2 --cacert "$D/tls/ca.pem" "https://localhost:$https_port/" \
        || { do_stop "$D"; die "HTTPS port $https_port does not answer with this server's certificate (port taken?)"; }
    ( create_inbox "$D" "$base" "$user" "$pass" ) || { do_stop "$D"; exit 1; }
    echo READY
}

case "${1:-}" in
    start)  shift; [ $# -ge 5 ] || die "usage: start DIR HTTP_PORT HTTPS_PORT USER PASS [WATCH_PID [EXTRA_CONF]]"; do_start "$@" ;;
    passwd) shift; [ $# -eq 3 ] || die "usage: passwd DIR USER PASS"; set_password "$@" ;;
    # Purges expunged records at once, so change queries from an older state can no
    # longer be answered (cannotCalculateChanges).
    expire) shift; [ $# -eq 1 ] || die "usage: expire DIR"; $BIN/cyr_expire -C "$1/imapd.conf" -X 0 >/dev/null ;;
    stop)   shift; [ $# -eq 1 ] || die "usage: stop DIR"; do_stop "$1" ;;
    *)      sed -n '2,15p' "$0"; exit 2 ;;
esac
