#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Quick when everything is present: one dpkg-query and nothing else.
#   scripts/setup.sh          what `make` and `make test` need
#   scripts/setup.sh static   that, and what the static runtime of this machine needs (musl,
#                             and the tools that build its libraries from their sources)
#   scripts/setup.sh cross    that, and what `make runtimes` and `make cross-test` need: the
#                             cross compilers, MinGW-w64, qemu and wine
# (the foreign machines' libraries are not installed: scripts/sysroot.sh unpacks them).
set -euo pipefail

packages=(
  cmake make g++ clang clang-format ccache
  binutils  # objcopy moves the runtime's debug info aside; readelf checks it
  xz-utils  # tar cJf, a baseline of bench/payload_size_bench.sh
  time  # /usr/bin/time: peak memory in bench/payload_stream_bench.sh
  libclang-rt-dev  # libFuzzer and the sanitizer runtimes for clang (only recommended by it)
  tcl8.6 tcl8.6-dev tcl-vfs
  python3  # tests/tools/payload_reader.py, the second reader of installers (standard library only)
  zlib1g-dev
  libsodium-dev  # signatures and SHA-256 of installers (linked statically into the runtime)
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libsqlite3-tcl gnuplot-nox  # make bench-compare: SQLite and the chart
)
if [[ "${1:-}" == static || "${1:-}" == cross ]]; then
  packages+=(
    dpkg-dev  # dpkg-source unpacks the libraries' source packages (scripts/sources.sh)
    autoconf automake libtool  # libsodium's source package ships no configure script
    musl-tools musl-dev  # the static Linux runtimes' C library
  )
fi
if [[ "${1:-}" == cross ]]; then
  packages+=(crossbuild-essential-arm64 crossbuild-essential-s390x qemu-user-static
    g++-mingw-w64-x86-64-posix wine64  # the Windows runtime, and running it here
    osslsigncode openssl  # signing a Windows installer in the tests, with a test certificate
  )
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q "${missing[@]}"
