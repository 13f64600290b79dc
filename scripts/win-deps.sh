#!/usr/bin/env bash
# Builds the libraries of the Windows runtime, static, for x86_64-w64-mingw32, from Debian's
# source packages (scripts/sources.sh unpacks them):
#   scripts/win-deps.sh SOURCES DEPS [JOBS]
# SOURCES is the folder sources.sh filled (SOURCES/tcl8.6, SOURCES/zlib, SOURCES/libsodium);
# DEPS receives include/ and lib/ (libz.a, libsodium.a, libtcl86.a, libtclstub86.a,
# tclConfig.sh) and lib/tcl8.6, Tcl's script library. Only what the runtime needs is built:
# zlib's deflate and inflate, libsodium's minimal build (signatures and SHA-256), Tcl's
# static library. Each library has a stamp (DEPS/.stamp-NAME) that names its source
# version and this script's checksum: a second run with both unchanged builds nothing.
#
# Users of the static Tcl compile with -DSTATIC_BUILD and link the system libraries that
# tclConfig.sh names in TCL_LIBS.
set -euo pipefail

sources=$(cd "${1:?usage: win-deps.sh SOURCES DEPS [JOBS]}" && pwd)
mkdir -p "${2:?usage: win-deps.sh SOURCES DEPS [JOBS]}"
deps=$(cd "$2" && pwd)
jobs=${3:-$(nproc)}

host=x86_64-w64-mingw32
cc=$host-gcc-posix
command -v "$cc" >/dev/null || {
  echo "win-deps: $cc is missing (Debian's gcc-mingw-w64-x86-64-posix; scripts/setup.sh cross)" >&2
  exit 1
}
# ccache makes a clean rebuild (CI's) quick; autoconf takes a launcher in CC.
if command -v ccache >/dev/null; then cc="ccache $cc"; fi
export CC=$cc AR=$host-ar RANLIB=$host-ranlib RC=$host-windres STRIP=$host-strip
self_sum=$(sha256sum "$0" | cut -c1-16)
work=$deps/.work
mkdir -p "$deps/include" "$deps/lib" "$work"
for tool in autoreconf automake libtoolize; do
  command -v $tool >/dev/null || {
    echo "win-deps: $tool is missing (Debian's autoconf, automake and libtool)" >&2
    exit 1
  }
done
# Tcl's install of its script library runs a tclsh of this machine (time zones, messages).
command -v tclsh >/dev/null || {
  echo "win-deps: tclsh is missing (Debian's tcl8.6, which the native build needs too)" >&2
  exit 1
}

# The version of a source tree, from its Debian changelog.
version_of() {
  sed -n '1s/.*(\(.*\)).*/\1/p' "$sources/$1/debian/changelog"
}

# Runs "build_NAME" unless DEPS/.stamp-NAME already names this source and this script.
build() {
  local name=$1 stamp="$deps/.stamp-$1" want
  want="$(version_of "$1") $self_sum"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
    return 0
  fi
  echo "win-deps: building $name $(version_of "$1")"
  local start=$SECONDS
  rm -f "$stamp"
  rm -rf "${work:?}/$name"
  cp -a "$sources/$name" "$work/$name"
  # Not in a condition: there, set -e would not stop the build at its first failure.
  local rc=0
  set +e
  (
    set -e
    cd "$work/$name"
    "build_$name"
  ) >"$work/$name.log" 2>&1
  rc=$?
  set -e
  if [[ $rc != 0 ]]; then
    tail -40 "$work/$name.log" >&2
    echo "win-deps: $name failed (the whole log: $work/$name.log)" >&2
    exit 1
  fi
  echo "$want" >"$stamp"
  echo "win-deps: $name done in $((SECONDS - start)) s"
}

# zlib: its library sources, compiled and archived directly (its own configure does not
# know this host's tools); the gz* file functions are left out, the runtime has no use
# for them.
build_zlib() {
  local objs=()
  for c in adler32 compress crc32 deflate infback inffast inflate inftrees trees uncompr zutil; do
    $CC -O2 -DNDEBUG -c "$c.c" -o "$c.o"
    objs+=("$c.o")
  done
  rm -f libz.a
  $AR rcs libz.a "${objs[@]}"
  cp libz.a "$deps/lib/"
  cp zlib.h zconf.h "$deps/include/"
}

# libsodium: the minimal build keeps crypto_sign (Ed25519) and crypto_hash_sha256. Debian's
# source carries no configure script: autoreconf makes it (autoconf, automake, libtool).
build_libsodium() {
  autoreconf -fi
  ./configure --host=$host --prefix="$deps" --disable-shared --enable-static --enable-minimal \
    --disable-ssp --disable-pie
  make -j "$jobs"
  make install
}

# Tcl: the win/ folder's own configure. A static Tcl compiles zlib into its library; it is
# built here from Debian's zlib source (ZLIB_DIR) rather than from the copy Tcl carries,
# so that the runtime holds one zlib. Only the two libraries are made: the static library
# holds the registry and dde packages already (as static packages), so Tcl's default target
# would only add tclsh86s.exe and the two packages again as DLLs, none of which the runtime
# uses. install-libraries puts the headers and the script library (init.tcl and the rest,
# encodings, time zones, message catalogs; written by the host's tclsh) into DEPS.
build_tcl8.6() {
  cd win
  ./configure --host=$host --prefix="$deps" --disable-shared --enable-64bit --enable-threads
  make -j "$jobs" ZLIB_DIR="$sources/zlib" libtcl86.a libtclstub86.a
  cp libtcl86.a libtclstub86.a tclConfig.sh "$deps/lib/"
  if [[ -f tclooConfig.sh ]]; then cp tclooConfig.sh "$deps/lib/"; fi
  make ZLIB_DIR="$sources/zlib" install-libraries
}

build zlib
build libsodium
build tcl8.6
