#!/usr/bin/env bash
# Builds the runtime for this machine and for each other machine, and puts them side by
# side in BUILD/runtimes/ as vessel-linux-<machine>:
#   scripts/runtimes.sh BUILD JOBS [TARGET ...]
# BUILD is the native build folder (configured already); the build for machine M lives in
# BUILD/cross-M, over the libraries scripts/sysroot.sh unpacks into BUILD/sysroots/M.
# Further TARGETs (the tests' programs) are built on every machine along with the runtime.
# The machines are those of CROSS_MACHINES (default: aarch64 s390x).
set -euo pipefail
build=${1:?usage: runtimes.sh BUILD JOBS [TARGET ...]}
jobs=${2:?usage: runtimes.sh BUILD JOBS [TARGET ...]}
shift 2
targets=(vessel "$@")
machines=(${CROSS_MACHINES:-aarch64 s390x})
# Debian's name of each machine, for its packages.
declare -A debian_arch=([aarch64]=arm64 [s390x]=s390x)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

mkdir -p "$build/runtimes"
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
cp "$build/vessel" "$build/runtimes/vessel-linux-$(uname -m)"

for machine in "${machines[@]}"; do
  arch=${debian_arch[$machine]:?no Debian architecture known for $machine}
  sysroot=$build/sysroots/$machine
  cross=$build/cross-$machine
  "$source_dir/scripts/sysroot.sh" "$arch" "$sysroot"
  if [[ ! -f "$cross/CMakeCache.txt" ]]; then
    cmake -S "$source_dir" -B "$cross" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/cross-linux.cmake" \
      -DVESSEL_CROSS_ARCH="$machine" -DVESSEL_SYSROOT="$sysroot"
  fi
  cmake --build "$cross" -j "$jobs" --target "${targets[@]}"
  cp "$cross/vessel" "$build/runtimes/vessel-linux-$machine"
done
