#!/usr/bin/env bash
# Builds the runtimes and puts them side by side in BUILD/runtimes/:
#   scripts/runtimes.sh BUILD JOBS [TARGET ...]
#   vessel-linux-<machine>        the static runtime of each machine (this one and those of
#                                 CROSS_MACHINES, default aarch64 s390x; empty: none): musl, no shared
#                                 library, no program interpreter; it starts on any Linux of
#                                 its machine. Built in BUILD/static-<machine> with
#                                 cmake/musl-linux.cmake, over the libraries
#                                 scripts/static-deps.sh builds from Debian's sources
#                                 (scripts/sources.sh, into BUILD/sources).
#   vessel-linux-<machine>-glibc  the runtime on the host's C library: BUILD/vessel for this
#                                 machine, and for each other one the build in
#                                 BUILD/cross-<machine> with Debian's cross compilers, over
#                                 the libraries scripts/sysroot.sh unpacks into
#                                 BUILD/sysroots/<machine>. Those builds also hold the tests'
#                                 programs for that machine (tests/cross).
#   vessel-windows-x86_64.exe     the Windows runtime, cross-built with MinGW-w64
#                                 (scripts/win-runtime.sh); WINDOWS_RUNTIME=0 leaves it out.
# BUILD is the native build folder (configured already). Further TARGETs (the tests'
# programs) are built with the runtime in the native and glibc cross builds, and vesselsh
# in the static ones when any TARGET is asked for.
set -euo pipefail
build=${1:?usage: runtimes.sh BUILD JOBS [TARGET ...]}
jobs=${2:?usage: runtimes.sh BUILD JOBS [TARGET ...]}
shift 2
targets=(vessel "$@")
static_targets=(vessel)
[[ $# -gt 0 ]] && static_targets+=(vesselsh)
# An empty CROSS_MACHINES builds this machine's runtimes only (make demo).
machines=(${CROSS_MACHINES-aarch64 s390x})
here=$(uname -m)
# Debian's name of each machine, for its packages.
declare -A debian_arch=([aarch64]=arm64 [s390x]=s390x)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# build_for MACHINE DIR TOOLCHAIN SYSROOT RUNTIME TARGET...: configures DIR (once) for
# MACHINE with the toolchain file and sysroot, builds the targets there and copies its
# vessel to BUILD/runtimes/RUNTIME.
build_for() {
  local machine=$1 dir=$2 toolchain=$3 sysroot=$4 runtime=$5
  shift 5
  if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$toolchain" \
      -DVESSEL_CROSS_ARCH="$machine" -DVESSEL_SYSROOT="$sysroot"
  fi
  cmake --build "$dir" -j "$jobs" --target "$@"
  cp "$dir/vessel" "$build/runtimes/$runtime"
}

mkdir -p "$build/runtimes"
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
cp "$build/vessel" "$build/runtimes/vessel-linux-$here-glibc"

for machine in "${machines[@]}"; do
  arch=${debian_arch[$machine]:?no Debian architecture known for $machine}
  sysroot=$build/sysroots/$machine
  "$source_dir/scripts/sysroot.sh" "$arch" "$sysroot"
  build_for "$machine" "$build/cross-$machine" cross-linux.cmake "$sysroot" \
    "vessel-linux-$machine-glibc" "${targets[@]}"
done

"$source_dir/scripts/sources.sh" "$build/sources"
for machine in "$here" "${machines[@]}"; do
  static=$build/static-$machine
  "$source_dir/scripts/static-deps.sh" "$machine" "$static/root" "$build/sources" "$jobs"
  # Copied last, so that it is newer than BUILD/vessel: `tabula wrap` takes it by default
  # while it is (payload/wrap.cc, DefaultRuntime).
  build_for "$machine" "$static" musl-linux.cmake "$static/root" "vessel-linux-$machine" \
    "${static_targets[@]}"
done

# The Windows runtime, and with any TARGET the programs tests/win runs under wine.
if [[ ${WINDOWS_RUNTIME-1} == 1 ]]; then
  win_targets=()
  [[ $# -gt 0 ]] && win_targets=(vesselsh probe)
  "$source_dir/scripts/win-runtime.sh" "$build" "$jobs" "${win_targets[@]}"
fi
