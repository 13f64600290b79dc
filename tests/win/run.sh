#!/usr/bin/env bash
# The Windows build and its tests under wine (what `make cross-test` runs for Windows):
#   tests/win/run.sh BUILD JOBS
# BUILD is the native build folder (configured already). Debian's sources are unpacked
# into BUILD/sources (scripts/sources.sh), the static libraries built into BUILD/win/deps
# (scripts/win-deps.sh), the engine and its tests into BUILD/win/build, which CTest then
# runs under wine.
set -euo pipefail
build=${1:?usage: run.sh BUILD JOBS}
jobs=${2:?usage: run.sh BUILD JOBS}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$build" && pwd)
win=$build/win/build
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

"$root/scripts/sources.sh" "$build/sources"
"$root/scripts/win-deps.sh" "$build/sources" "$build/win/deps" "$jobs"
# The Linux side of strategy_test.sh: the engine's static library and the tool.
cmake --build "$build" -j "$jobs" --target tabula_static tabula_tool
if [[ ! -f "$win/CMakeCache.txt" ]]; then
  cmake -S "$root/tests/win" -B "$win" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DVESSEL_WIN_DEPS="$build/win/deps" \
    -DVESSEL_NATIVE_BUILD="$build"
fi
cmake --build "$win" -j "$jobs"
cd "$win" && ctest --output-on-failure -j "$jobs"
