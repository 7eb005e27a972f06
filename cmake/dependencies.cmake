# Third-party packages, all from Debian 12 (installed by scripts/setup).
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(MAXMINDDB IMPORTED_TARGET libmaxminddb)
find_package(benchmark QUIET)
include(GoogleTest)

# Tests that start processes or sockets share one timeout so a hang fails fast.
set(KORVEL_TEST_TIMEOUT 300)
