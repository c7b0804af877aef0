#!/usr/bin/env bash
# Installs every Debian 12 package the build, the program and the tests need.
# Safe to run any number of times: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git ca-certificates curl
  # clang's thread-safety analysis over src/ (scripts/check-thread-safety.sh, a ctest test)
  clang
  # libraries
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libhowardhinnant-date-dev tzdata libidn2-dev libicu-dev zlib1g-dev libbrotli-dev
  libargon2-dev libsodium-dev uuid-dev libsecret-1-dev libgmime-3.0-dev libpsl-dev publicsuffix
  # GDBus (GIO): the tray icon, dock count and notifications on the Linux session bus
  libglib2.0-dev
  # the XML pull reader of e-invoices; xmllint checks the test documents' XPath answers
  libxml2-dev libxml2-utils
  # OpenPGP keys
  librnp-dev
  # DAV multistatus answers (streaming XML reader)
  libxml2-dev
  # the loopback HTTP transport of the web interface
  libcpp-httplib-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev python3 openssl
  # the baseline that bench/mail_ingest_bench runs beside our write path and search
  notmuch
  # the baseline that bench/imap_first_sync_bench runs beside our first synchronisation
  isync
  # the baseline that bench/encryption_bench runs beside the encrypted store: SQLCipher
  # 3.4.1, linked into bench/sqlcipher_workload (the CLI "sqlcipher" comes with it)
  libsqlcipher-dev sqlcipher
  # test peers
  dovecot-imapd python3-aiosmtpd
  # CalDAV/CardDAV peer, and independent readers of the iCalendar and vCard we write
  radicale python3-icalendar python3-vobject
  # OpenPGP oracles: gpg with a temporary home, and the WKD hash of gpg-wks-client
  gnupg gpg-wks-client
  # keychain tests: a Secret Service on a private session bus, and a reference decoder
  # (python3-argon2: the decoder unwraps the container key from the password)
  dbus gnome-keyring libsecret-tools python3-cryptography python3-argon2
  # desktop bus tests: a private bus (dbus-run-session, dbus-send) and the recording
  # desktop written with dbus-python on GLib's main loop
  dbus-daemon dbus-bin python3-dbus python3-gi
  # JMAP peer: cyrus httpd (jmap module) with master and lmtpd; not cyrus-imapd, which
  # conflicts with dovecot-imapd
  cyrus-common cyrus-caldav sasl2-bin
  # PST oracles: readpst, pffexport and Debian's libpff bindings, run as black boxes
  pst-utils pff-tools python3-pypff
  # the pasteboard layer reads the clipboard with wl-paste (Wayland) or xclip (X11); its
  # test runs xclip against a private Xvfb display
  wl-clipboard xclip xvfb
  # browser tests of the web interface (driven by npm puppeteer-core, no browser download)
  chromium
)

missing=()
# npm fetches the pinned SQLite amalgamation tarball at configure time; a machine whose
# Node.js already ships npm must not get Debian's npm (the two conflict).
command -v npm >/dev/null 2>&1 || missing+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The browser tests' npm packages, exactly as pinned in their lock file; puppeteer-core
# drives Debian's chromium and downloads no browser of its own.
install_browser_test_packages() {
  local dir
  dir="$(dirname "$0")/../tests/browser"
  if [ ! -d "$dir/node_modules/puppeteer-core" ]; then
    (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  install_browser_test_packages
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ]; then
  apt-get update
fi
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  # Lists may be stale on a machine that was kept: refresh once and retry.
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
install_browser_test_packages
