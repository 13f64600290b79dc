#!/usr/bin/env bash
# The Windows build and its tests under wine, the one entry point of `make cross-test` for
# Windows:
#   tests/win/run.sh BUILD JOBS
# BUILD is the native build folder (configured already). scripts/win-runtime.sh unpacks
# Debian's sources into BUILD/sources, builds the static libraries into BUILD/win/deps (with
# ccache when there is one, and stamps: a second run builds nothing) and the runtime,
# vesselsh and probe into BUILD/win/runtime; the engine and its tests build into
# BUILD/win/build, whose CTest then runs them, the Tcl suites in the Windows vesselsh and
# installers wrapped with the Windows runtime, under wine. A missing tool stops it before
# any work, with a message naming the tool and its Debian package (scripts/setup.sh cross
# installs them all), and exit status 2; a failing build or test exits 1.
set -euo pipefail
build=${1:?usage: run.sh BUILD JOBS}
jobs=${2:?usage: run.sh BUILD JOBS}
root=$(cd "$(dirname "$0")/../.." && pwd)

# Each tool, and the Debian package that has it.
missing=()
need() {
  command -v "$1" >/dev/null || missing+=("$1 ($2)")
}
need x86_64-w64-mingw32-gcc-posix gcc-mingw-w64-x86-64-posix
need x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix
need x86_64-w64-mingw32-ar binutils-mingw-w64-x86-64
need cmake cmake
need g++ g++
need dpkg-source dpkg-dev
need autoreconf autoconf
need automake automake
need libtoolize libtool
need tclsh tcl8.6
need osslsigncode osslsigncode
need openssl openssl
# wine64 runs 64-bit programs without the 32-bit loader; Debian keeps it out of PATH.
if ! command -v wine64 >/dev/null && [[ ! -x /usr/lib/wine/wine64 ]]; then
  missing+=("wine64 (wine64)")
fi
[[ -d /usr/src/googletest ]] || missing+=("/usr/src/googletest (googletest)")
if ((${#missing[@]} > 0)); then
  echo "tests/win: SKIPPED, missing: ${missing[*]} (scripts/setup.sh cross installs them)" >&2
  exit 2
fi

build=$(cd "$build" && pwd)
win=$build/win/build
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The sources, the Windows libraries, and the runtime with the programs its tests run
# (nothing is built again when they are up to date).
"$root/scripts/win-runtime.sh" "$build" "$jobs" vesselsh probe
# The Linux side of strategy_test.sh and the installer tests: the engine's static library
# and the tool.
cmake --build "$build" -j "$jobs" --target tabula_static tabula_tool
cmake -S "$root/tests/win" -B "$win" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DVESSEL_WIN_DEPS="$build/win/deps" \
  -DVESSEL_NATIVE_BUILD="$build" -DVESSEL_WIN_RUNTIME="$build/win/runtime" >/dev/null
cmake --build "$win" -j "$jobs"
cd "$win" && ctest --output-on-failure -j "$jobs"
