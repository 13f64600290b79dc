#!/usr/bin/env bash
# Lays out the foreign-architecture libraries a cross build of the runtime links against:
#   scripts/sysroot.sh ARCH DIR [PACKAGE ...]   ARCH is a Debian architecture (arm64, s390x)
# Debian's own builds of the packages below (or of the PACKAGEs named) are fetched for ARCH
# and unpacked into DIR, which then looks like the root of an ARCH machine (DIR/usr/include,
# DIR/usr/lib/<triplet>).
# Nothing is installed: apt runs on a state folder of its own (DIR/.apt) with ARCH as its
# only architecture, so the host's package lists and installed packages stay untouched.
# Quick when DIR already holds the same list of packages (DIR/.packages).
set -euo pipefail

arch=${1:?usage: sysroot.sh ARCH DIR [PACKAGE ...]}
root=${2:?usage: sysroot.sh ARCH DIR [PACKAGE ...]}
shift 2

# What the runtime and its tests link for the foreign machine. One more library (say a
# crypto library the runtime starts linking) is one more line here: its -dev package and
# the runtime package holding the library itself.
packages=(
  tcl8.6-dev libtcl8.6       # libtcl8.6.a, libtclstub8.6.a, public and private headers
  tcl-vfs                    # libvfs1.4.2.so, compiled into the runtime as bytes
  zlib1g-dev zlib1g          # libz.a
  libsodium-dev              # libsodium.a: the installer mark's sums and signatures
  libgtest-dev libgmock-dev  # the engine's unit tests
  libbenchmark-dev libbenchmark1debian  # only so that the project configures as natively
)
# The static runtimes need other packages (musl-dev: scripts/static-deps.sh).
[[ $# -gt 0 ]] && packages=("$@")

stamp="$root/.packages"
want="$arch ${packages[*]}"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi

echo "sysroot: fetching ${packages[*]} for $arch into $root"
rm -rf "$root"
state="$root/.apt"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
: >"$state/status"
apt_opts=(
  -q -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
  -o "Dir::State::Lists=$state/lists" -o "Dir::State::Status=$state/status"
  -o "Dir::Cache=$state/cache" -o APT::Sandbox::User=root
)
apt-get "${apt_opts[@]}" update >"$state/update.log" 2>&1 || {
  cat "$state/update.log" >&2
  exit 1
}
(cd "$state/debs" && apt-get "${apt_opts[@]}" download "${packages[@]/%/:$arch}")
for deb in "$state/debs"/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
echo "$want" >"$stamp"
