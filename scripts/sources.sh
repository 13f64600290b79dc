#!/usr/bin/env bash
# Fetches and unpacks Debian's source packages of the libraries the static and Windows
# runtimes are built from:
#   scripts/sources.sh DIR       unpacks each package into DIR/<package> (DIR/tcl8.6, ...)
# apt runs on a source list and a state folder of its own (DIR/.apt), so the host's package
# lists stay untouched and no deb-src line has to be added to the host. Nothing is fetched
# from anywhere but the host's own Debian archive. Quick when DIR already holds the same
# list of packages (DIR/.packages).
set -euo pipefail

root=${1:?usage: sources.sh DIR}
# apt takes relative paths in its options as relative to /etc/apt.
mkdir -p "$root"
root=$(cd "$root" && pwd)

# Each package at the version taken. zlib is the release's own version, the one this
# machine's zlib1g-dev holds and the glibc programs link: the archive this machine reaches
# does not serve the source of the release's later security update of zlib.
packages=(
  tcl8.6=8.6.13+dfsg-2
  zlib=1:1.2.13.dfsg-1
  libsodium=1.0.18-1+deb12u1
)

stamp="$root/.packages"
want="${packages[*]}"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi

echo "sources: fetching ${packages[*]%%=*} into $root"
command -v dpkg-source >/dev/null || {
  echo "sources: dpkg-source is missing (Debian's dpkg-dev)" >&2
  exit 1
}
rm -rf "$root"
state="$root/.apt"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/fetched"
: >"$state/status"
# The host's archives, as deb-src lines: the first URI of each of its Debian sources.
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    case "$f" in
      *.sources) awk '/^URIs:/ { print $2 }' "$f" ;;
      *) awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; break } }' "$f" ;;
    esac
  done
} | grep -E 'debian(-security)?/?$' | sort -u | while read -r uri; do
  case "$uri" in
    *debian-security*) echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm-security main" ;;
    *) echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm main" ;;
  esac
done >"$state/sources.list"
[[ -s "$state/sources.list" ]] || {
  echo "sources: no Debian archive found in /etc/apt" >&2
  exit 1
}
apt_opts=(
  -q -o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/none"
  -o "Dir::State::Lists=$state/lists" -o "Dir::State::Status=$state/status"
  -o "Dir::Cache=$state/cache" -o APT::Sandbox::User=root
)
apt-get "${apt_opts[@]}" update >"$state/update.log" 2>&1 || {
  cat "$state/update.log" >&2
  exit 1
}
# dpkg-source checks each download against the signed .dsc as it unpacks.
(cd "$state/fetched" && apt-get "${apt_opts[@]}" source --download-only "${packages[@]}")
for p in "${packages[@]}"; do
  name=${p%%=*}
  version=${p#*=}
  version=${version#*:}
  dpkg-source -x "$state/fetched/${name}_${version}.dsc" "$root/$name" >"$state/$name.log" 2>&1 || {
    cat "$state/$name.log" >&2
    exit 1
  }
done
# dpkg-source leaves the original tarballs beside the trees; only the trees are used.
rm -f "$root"/*.orig.tar.*
echo "$want" >"$stamp"
