#!/usr/bin/env bash
# Builds the Windows runtime and puts it in BUILD/runtimes/vessel-windows-x86_64.exe:
#   scripts/win-runtime.sh BUILD JOBS [TARGET ...]
# Debian's sources are unpacked into BUILD/sources (scripts/sources.sh), the static Windows
# libraries built into BUILD/win/deps (scripts/win-deps.sh; stamps make a second run build
# nothing), and the project, configured with cmake/mingw-w64.cmake, into BUILD/win/runtime.
# Further TARGETs (vesselsh, probe: what tests/win runs under wine) are built there too.
set -euo pipefail
build=${1:?usage: win-runtime.sh BUILD JOBS [TARGET ...]}
jobs=${2:?usage: win-runtime.sh BUILD JOBS [TARGET ...]}
shift 2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)
dir=$build/win/runtime
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

"$source_dir/scripts/sources.sh" "$build/sources"
"$source_dir/scripts/win-deps.sh" "$build/sources" "$build/win/deps" "$jobs"
if [[ ! -f "$dir/CMakeCache.txt" ]]; then
  cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake" \
    -DVESSEL_WIN_DEPS="$build/win/deps" -DTCL_SOURCE_DIR="$build/sources/tcl8.6"
fi
cmake --build "$dir" -j "$jobs" --target vessel "$@"
mkdir -p "$build/runtimes"
cp "$dir/vessel.exe" "$build/runtimes/vessel-windows-x86_64.exe"
