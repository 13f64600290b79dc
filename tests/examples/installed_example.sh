#!/usr/bin/env bash
# Installs Tabula from a build directory into a prefix inside it, then builds
# examples/cpp against the installed files only (with pkg-config, and with CMake's
# find_package, against the shared and the static library) and runs each program.
# Any failure, of the installation, a build or a run, fails the test.
#   installed_example.sh <build dir> <source dir> <work dir> <cmake> <c++ compiler>
set -euo pipefail
build=$1 source=$2 work=$3 cmake=$4 cxx=$5

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build" --component tabula --prefix "$prefix" >"$work/install.log"

# The installed tree must not lean on the sources: build from a copy of the example.
cp -r "$source/examples/cpp" "$work/example"

echo "== pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pkg-config --exists tabula
libdir=$(pkg-config --variable=libdir tabula)
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -o "$work/example_pc" "$work/example/tabula_example.cc" \
  $(pkg-config --cflags --libs tabula) -Wl,-rpath,"$libdir"
"$work/example_pc" "$work/pc.tb"

echo "== CMake find_package"
"$cmake" -S "$work/example" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$work/cmake.log"
"$cmake" --build "$work/example-build" >>"$work/cmake.log"
"$work/example-build/tabula_example" "$work/cmake.tb"
"$work/example-build/tabula_example_static" "$work/cmake_static.tb"

# The shared library carries its version in its SONAME.
soname=$(objdump -p "$prefix/lib/libtabula.so" | awk '/SONAME/ {print $2}')
version=$(pkg-config --modversion tabula)
test "$soname" = "libtabula.so.${version%%.*}"
test -e "$prefix/lib/$soname"
echo "installed $soname, version $version: examples built and ran"
