# Every library here is a Debian 12 package installed by scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# Public suffixes for the registrable-domain checks of redirects; the data comes from the
# publicsuffix package (or the copy built into the library).
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
# The keychain on Linux: the Secret Service on the session bus.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The desktop on Linux (tray icon, dock count, notifications) over the session bus: GDBus.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# The loopback HTTP transport of the web interface. Debian builds cpp-httplib as a compiled
# library; its pkg-config flags carry the feature macros the library was built with, so that
# the header declares the same classes the library defines.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# OpenPGP keys: parsing, fingerprints, signatures, generation, armor.
pkg_check_modules(RNP REQUIRED IMPORTED_TARGET librnp)
# XML readers without network, entities or DTDs: DAV multistatus answers (the streaming
# xmlReader) and e-invoices (the push parser).
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)

# Howard Hinnant's date: header-only core plus the tz library.
find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
find_library(DATE_TZ_LIBRARY NAMES date-tz REQUIRED)

add_library(corvane_deps INTERFACE)
target_include_directories(corvane_deps INTERFACE ${DATE_INCLUDE_DIR})
target_link_libraries(corvane_deps INTERFACE
  OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt
  PkgConfig::CURL PkgConfig::IDN2 PkgConfig::PSL PkgConfig::ICU PkgConfig::ZLIB PkgConfig::BROTLI
  PkgConfig::ARGON2 PkgConfig::SODIUM PkgConfig::UUID PkgConfig::GMIME PkgConfig::LIBSECRET
  PkgConfig::GIO PkgConfig::HTTPLIB PkgConfig::RNP
  ${DATE_TZ_LIBRARY} Threads::Threads)
