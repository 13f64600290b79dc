#!/usr/bin/env bash
# Builds the libraries of a static runtime against musl, for one machine:
#   scripts/static-deps.sh MACHINE ROOT SOURCES [JOBS]
# MACHINE is x86_64, aarch64 or s390x; SOURCES is the folder scripts/sources.sh unpacked
# Debian's source packages into. ROOT becomes the machine's musl root, VESSEL_SYSROOT of
# cmake/musl-linux.cmake:
#   ROOT/musl.specs       the compiler driver's settings: musl's headers, start files and C
#                         library instead of glibc's, and every link static (see the template,
#                         cmake/musl/musl.specs.in)
#   ROOT/usr/lib          libtcl8.6.a, libz.a, libsodium.a and libvessel-musl-compat.a
#   ROOT/usr/include      their headers; Tcl's in tcl8.6/, its private ones in
#                         tcl8.6/tcl-private/{generic,unix} as Debian lays them out
#   ROOT/musl/usr         another machine's musl (Debian's musl-dev for it, unpacked by
#                         scripts/sysroot.sh); this machine's is the host's own (/usr)
# Each library is built with the compiler and C library the runtime is, with only what the
# runtime uses: no shared libraries, programs, documentation or tests. A stamp per library
# (ROOT/.built-<name>, holding the source package's version and this script's sum) makes a
# second run quick.
set -euo pipefail

usage="usage: static-deps.sh MACHINE ROOT SOURCES [JOBS]"
machine=${1:?$usage}
root=${2:?$usage}
sources=${3:?$usage}
jobs=${4:-$(nproc)}
declare -A debian_arch=([x86_64]=amd64 [aarch64]=arm64 [s390x]=s390x)
[[ -n "${debian_arch[$machine]:-}" ]] || {
  echo "static-deps: unknown machine $machine (x86_64, aarch64 or s390x)" >&2
  exit 2
}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$root"
root=$(cd "$root" && pwd)
sources=$(cd "$sources" && pwd)
triplet=$machine-linux-gnu
cc=$triplet-gcc
command -v "$cc" >/dev/null || {
  echo "static-deps: $cc is missing (scripts/setup.sh cross)" >&2
  exit 1
}

# --- the compiler: musl, and the specs file that puts it under gcc --------------------------
if [[ "$machine" == "$(uname -m)" ]]; then
  musl=/usr
  [[ -f $musl/lib/$machine-linux-musl/libc.a ]] || {
    echo "static-deps: musl-dev is not installed (scripts/setup.sh cross)" >&2
    exit 1
  }
else
  "$source_dir/scripts/sysroot.sh" "${debian_arch[$machine]}" "$root/musl" musl-dev
  musl=$root/musl/usr
fi
# The C++ library's headers the compiler uses by default (the first directories it
# searches), kept ahead of musl's, since they include_next the C library's.
cxx_includes=$(echo | $triplet-g++ -x c++ -E -v - 2>&1 |
  sed -n '/<\.\.\.> search starts/,/End of search/p' | grep '/c++/' |
  sed 's/^ */-isystem /' | tr '\n' ' ')
mkdir -p "$root/usr/lib" "$root/usr/include"
sed -e "s|@MUSL_LIB@|$musl/lib/$machine-linux-musl|g" \
  -e "s|@MUSL_INCLUDE@|$musl/include/$machine-linux-musl|g" \
  -e "s|@ROOT@|$root|g" -e "s|@CXX_INCLUDES@|$cxx_includes|g" \
  -e "s|@PRELUDE@|$source_dir/cmake/musl/prelude.h|g" \
  "$source_dir/cmake/musl/musl.specs.in" >"$root/musl.specs.new"
mv "$root/musl.specs.new" "$root/musl.specs"
specs=-specs=$root/musl.specs
"$cc" "$specs" -O2 -Wall -Wextra -c "$source_dir/cmake/musl/shim.c" -o "$root/shim.o"
rm -f "$root/usr/lib/libvessel-musl-compat.a"
$triplet-ar rcs "$root/usr/lib/libvessel-musl-compat.a" "$root/shim.o"
rm -f "$root/shim.o"

# ccache, when installed, makes a build from a clean tree (as CI's) quick after the first.
launcher=$(command -v ccache || true)
export CC="${launcher:+$launcher }$cc $specs" AR=$triplet-ar RANLIB=$triplet-ranlib
export CFLAGS="-O2 -g -fPIC"
# For another machine, --host makes configure a cross build: it runs nothing it compiles,
# and takes what it cannot check from its defaults (for Tcl, see below).
configure_host=(--build="$(uname -m)-linux-gnu" --host="$triplet")

# built NAME: true when NAME is built already from the same sources with this script.
stamp_of() { echo "$(cat "$sources/.packages") $(sha1sum <"$0" | cut -c1-12) $(sha1sum <"$root/musl.specs" | cut -c1-12)"; }
built() { [[ -f "$root/.built-$1" && "$(cat "$root/.built-$1")" == "$(stamp_of)" ]]; }
done_with() { stamp_of >"$root/.built-$1"; }
# fresh NAME: a clean copy of the source tree NAME to build in, ROOT/build/NAME.
fresh() {
  rm -rf "$root/build/$1"
  mkdir -p "$root/build"
  cp -a "$sources/$1" "$root/build/$1"
  echo "$root/build/$1"
}
quiet() {
  local log=$root/build/$1.log
  shift
  "$@" >>"$log" 2>&1 || {
    tail -30 "$log" >&2
    echo "static-deps: failed, log in $log" >&2
    exit 1
  }
}

# --- zlib --------------------------------------------------------------------------------
if ! built zlib; then
  echo "static-deps: zlib for $machine"
  dir=$(fresh zlib)
  (cd "$dir" && quiet zlib env CHOST=$triplet ./configure --static &&
    quiet zlib make -j "$jobs" libz.a &&
    cp libz.a "$root/usr/lib/" && cp zlib.h zconf.h "$root/usr/include/")
  done_with zlib
fi

# --- libsodium: only SHA-256 and Ed25519 signatures are used, which the minimal build keeps -----
if ! built libsodium; then
  echo "static-deps: libsodium for $machine"
  dir=$(fresh libsodium)
  (cd "$dir" && quiet libsodium autoreconf -fi &&
    quiet libsodium ./configure "${configure_host[@]}" --prefix="$root/usr" \
      --libdir="$root/usr/lib" --enable-minimal --disable-shared --enable-static \
      --disable-dependency-tracking &&
    quiet libsodium make -j "$jobs" -C src/libsodium &&
    quiet libsodium make -C src/libsodium install)
  done_with libsodium
fi

# --- Tcl: Debian's settings (its script library and package path), static, no `load` -------
# A static program has no dynamic loader, so `load` of a file is built as "not available"
# and fails with that error; the packages linked in still load with `load {} name`.
# Configure cannot run its checks of memcmp, strstr and strtoul for another machine and then
# takes them as broken, adding its own copies, which clash with musl's (correct) ones.
if ! built tcl8.6; then
  echo "static-deps: tcl8.6 for $machine"
  dir=$(fresh tcl8.6)
  (cd "$dir/unix" &&
    quiet tcl8.6 env TCL_LIBRARY=/usr/share/tcltk/tcl8.6 ac_cv_func_memcmp_working=yes \
      tcl_cv_strstr_unbroken=ok tcl_cv_strtoul_unbroken=ok \
      TCL_PACKAGE_PATH="/usr/local/lib/tcltk /usr/local/share/tcltk /usr/lib/tcltk/$triplet /usr/lib/tcltk /usr/share/tcltk /usr/lib/tcltk/tcl8.6 /usr/lib" \
      ./configure "${configure_host[@]}" --prefix=/usr --libdir="$root/usr/lib" \
      --includedir="$root/usr/include/tcl8.6" --disable-shared --enable-threads \
      --disable-load --without-tzdata --disable-rpath &&
    quiet tcl8.6 make -j "$jobs" libtcl8.6.a libtclstub8.6.a &&
    cp libtcl8.6.a libtclstub8.6.a tclConfig.sh "$root/usr/lib/" &&
    mkdir -p "$root/usr/include/tcl8.6" &&
    cp ../generic/tcl.h ../generic/tclDecls.h ../generic/tclPlatDecls.h "$root/usr/include/tcl8.6/" &&
    for private in generic unix compat libtommath; do
      mkdir -p "$root/usr/include/tcl8.6/tcl-private/$private" &&
        cp ../$private/*.h "$root/usr/include/tcl8.6/tcl-private/$private/" || exit 1
    done)
  done_with tcl8.6
fi
rm -rf "$root/build"
