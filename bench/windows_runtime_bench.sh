#!/usr/bin/env bash
# The Windows runtime (BUILD/runtimes/vessel-windows-x86_64.exe, from `make runtimes`) beside
# this machine's static Linux runtime (BUILD/runtimes/vessel-linux-<machine>), each figure
# the median of ROUNDS interleaved rounds (the machine is shared):
#   1. the size of each runtime, and of the example installer (examples/) wrapped with it;
#   2. start to exit of an installer whose main.tcl is empty, the Windows one under wine;
#      wine's own start is measured in the same rounds with a Windows program that does
#      nothing (built here with MinGW-w64), and so is the Windows Tcl alone, started and
#      initialised from its script library on disk (BUILD/win/build/tcl_start.exe, which
#      `make cross-test` builds), since what wine adds is not what Windows costs;
#   3. the example installer installing its application into a fresh target.
# Usage: bench/windows_runtime_bench.sh [BUILD_DIR]   (ROUNDS=n changes the number of rounds)
set -euo pipefail
. "$(dirname "$0")/payload_common.sh"
rounds=${ROUNDS:-7}
payload_bench_start windows_runtime_bench "${1:-build}"
linux=$build/runtimes/vessel-linux-$(uname -m)
windows=$build/runtimes/vessel-windows-x86_64.exe
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
for tool in "$linux" "$windows" "$wine"; do
  [ -x "$tool" ] || [ -f "$tool" ] || {
    echo "windows_runtime_bench: $tool is missing (make runtimes; scripts/setup.sh cross)" >&2
    exit 1
  }
done
source_dir=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
"$wine" wineboot --init >/dev/null 2>&1

# ms NANOSECONDS: in milliseconds, one decimal.
ms() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1e6 }'; }

mkdir -p "$work/empty"
: >"$work/empty/main.tcl"
printf 'int main(void) { return 0; }\n' >"$work/nothing.c"
x86_64-w64-mingw32-gcc-posix -O2 -o "$work/nothing.exe" "$work/nothing.c"
for kind in linux windows; do
  runtime=$linux
  [ $kind = windows ] && runtime=$windows
  "$tabula" wrap "$work/empty" -o "$work/empty-$kind" --runtime "$runtime" >/dev/null
  "$tabula" wrap "$source_dir/examples" -o "$work/example-$kind" --runtime "$runtime" >/dev/null
done
echo "1. size: runtime Linux $(stat -c %s "$linux") bytes, Windows $(stat -c %s "$windows") bytes;" \
  "example installer Linux $(stat -c %s "$work/example-linux"), Windows $(stat -c %s "$work/example-windows")"

tcl_start=$build/win/build/tcl_start.exe
start_linux=() start_windows=() start_wine=() start_tcl=() install_linux=() install_windows=()
for ((r = 0; r < rounds; r++)); do
  start_linux+=("$(nanoseconds "$work/empty-linux")")
  start_windows+=("$(nanoseconds "$wine" "$work/empty-windows")")
  start_wine+=("$(nanoseconds "$wine" "$work/nothing.exe")")
  if [ -f "$tcl_start" ]; then
    start_tcl+=("$(nanoseconds "$wine" "$tcl_start" "$build/win/deps/lib/tcl8.6")")
  fi
  rm -rf "$work/t-linux" "$work/t-windows"
  install_linux+=("$(nanoseconds "$work/example-linux" --yes "$work/t-linux")")
  install_windows+=("$(nanoseconds "$wine" "$work/example-windows" --yes "$work/t-windows")")
done
[ -d "$work/t-linux" ] || { echo "the Linux install failed" >&2; exit 1; }
[ -d "$work/t-windows" ] || { echo "the Windows install failed" >&2; exit 1; }
echo "2. start, empty main.tcl (ms): Linux $(ms "$(median "${start_linux[@]}")"), Windows under wine" \
  "$(ms "$(median "${start_windows[@]}")") of which wine's own start (a program that does nothing)" \
  "$(ms "$(median "${start_wine[@]}")")"
if [ ${#start_tcl[@]} -gt 0 ]; then
  echo "   the Windows Tcl alone under wine (Tcl_Init, its library on disk): $(ms "$(median "${start_tcl[@]}")")"
fi
echo "3. install of the example (ms): Linux $(ms "$(median "${install_linux[@]}")"), Windows under wine" \
  "$(ms "$(median "${install_windows[@]}")")"
