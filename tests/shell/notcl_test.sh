#!/usr/bin/env bash
# An installer wrapped with the Tcl library (the default, or --bundle-tcl) runs on a machine
# where no Tcl is installed; one wrapped with --host-tcl fails closed there.
#
# In a private mount namespace, Debian's Tcl script library, its packages (the vfs shared
# object among them) and the Tcl shared libraries are hidden under empty folders and files;
# /tmp, /var/tmp, /dev/shm and $TMPDIR are fresh empty folders. Then:
#   - the host's own tclsh8.6 no longer starts, and an installer without the bundled library
#     fails its boot: the hiding works;
#   - a probe installer reports its Tcl: patch level, a script package, a Tcl module, clock
#     formatting and an encoding file, all from the bundled library inside the executable;
#   - the example installer (examples/) installs its application byte for byte;
#   - every temporary folder is still empty afterwards: nothing was unpacked or written
#     there (the vfs package is loaded from memory).
# Needs root and unshare(1); skipped (exit 77) without them.
#
# Usage: notcl_test.sh VESSEL TABULA EXAMPLES_DIR WORK_DIR
set -uo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 VESSEL TABULA EXAMPLES_DIR WORK_DIR" >&2
  exit 2
fi
vessel=$1 tabula=$2 examples=$3 work=$4
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "hiding the host's Tcl needs root (unshare -m and bind mounts)"
command -v unshare >/dev/null || skip "unshare(1) is not installed"
unshare -m --propagation private true 2>/dev/null ||
  skip "this machine does not allow a private mount namespace (unshare -m failed)"

rm -rf "$work"
mkdir -p "$work/probe" "$work/hide/dir" "$work/tmp/TMPDIR"
work=$(cd "$work" && pwd -P)
: >"$work/hide/file"
# The fresh temporary folders. When the work folder itself lies in one of them, it stays
# reachable under its own path: the fresh folder gets the same path inside it, and the work
# folder is bound there in the namespace.
tmpdirs="/tmp /var/tmp /dev/shm"
for dir in $tmpdirs; do
  dir=$(cd "$dir" && pwd -P)
  mkdir -p "$work/tmp$dir"
  case $work in "$dir"/*) mkdir -p "$work/tmp$dir/${work#"$dir"/}" ;; esac
done
cat >"$work/probe/main.tcl" <<'EOF'
puts "patchlevel [info patchlevel]"
puts "library $tcl_library"
puts "msgcat [package require msgcat] [package ifneeded msgcat [package provide msgcat]]"
puts "http [package require http] [package ifneeded http [package provide http]]"
puts "clock [clock format 86400 -format {%Y-%m-%d %H:%M:%S %Z} -gmt 1]"
puts "encoding [encoding convertfrom iso8859-2 \xb1\xe6]"
puts "vfs [package provide vfs]"
EOF
for wrap in "probe probe-installer --bundle-tcl" "examples example-installer --bundle-tcl" \
  "probe default-installer" "examples plain-installer --host-tcl"; do
  read -r from to bundle <<<"$wrap"
  [ "$from" = examples ] && from=$examples || from=$work/$from
  # shellcheck disable=SC2086 # $bundle is one option or none
  if ! "$tabula" wrap "$from" -o "$work/$to" --runtime "$vessel" $bundle >/dev/null; then
    echo "FAILED: tabula wrap $from -o $work/$to $bundle"
    exit 1
  fi
done

# Runs inside the namespace; its output is checked below.
cat >"$work/inside.sh" <<'EOF'
set -u
work=$1 tmpdirs=$2
hide() {  # hide PATH: an empty folder or file takes its place
  if [ -d "$1" ]; then mount --bind "$work/hide/dir" "$1"; else mount --bind "$work/hide/file" "$1"; fi
}
for lib in /usr/lib/*-linux-gnu/libtcl8.6.so* /usr/lib/libtcl8.6.so*; do
  [ -e "$lib" ] && hide "$lib"
done
for dir in /usr/share/tcltk/tcl8.6 /usr/share/tcltk/tcl8 /usr/share/tcltk /usr/lib/tcltk; do
  [ -e "$dir" ] && hide "$dir"
done
for dir in $tmpdirs; do
  dir=$(cd "$dir" && pwd -P)
  case $work in "$dir"/*) mount --bind "$work" "$work/tmp$dir/${work#"$dir"/}" ;; esac
  mount --rbind "$work/tmp$dir" "$dir"
done
export TMPDIR=$work/tmp/TMPDIR
unset TCL_LIBRARY TCLLIBPATH

echo "== hidden"
ls -A /usr/share/tcltk /usr/lib/tcltk | grep -v ':$' | grep -c . || true
if command -v tclsh8.6 >/dev/null; then
  echo 'puts alive' | tclsh8.6 >/dev/null 2>&1 && echo "host tclsh8.6 runs" || echo "host tclsh8.6 fails"
fi
echo "== plain"
"$work/plain-installer" "$work/plain-target" 2>&1
echo "status $?"
echo "== default"
"$work/default-installer" >"$work/default.out"
status=$?
head -2 "$work/default.out"
echo "status $status"
echo "== probe"
"$work/probe-installer"
echo "status $?"
echo "== example"
"$work/example-installer" --yes "$work/target" </dev/null
echo "status $?"
echo "== end"
EOF

listing() { find "$work/tmp" -mindepth 1 | sort; }
before=$(listing)
output=$(unshare -m --propagation private bash "$work/inside.sh" "$work" "$tmpdirs" 2>&1)
after=$(listing)
echo "$output"
echo "--"

. "$(dirname "$0")/verdict.sh"
matches() { grep -Eq -- "$1" <<<"$output"; }  # a line of the namespace's output matches
section() {  # the lines of the output between "== $1" and the next "== "
  sed -n "/^== $1\$/,/^== /p" <<<"$output" | sed '1d;$d'
}
is() { [ "$1" = "$2" ]; }

# The hiding: nothing of Debian's Tcl is left to find.
verdict "Tcl's folders are empty in the namespace" is "$(section hidden | head -1)" 0
if command -v tclsh8.6 >/dev/null; then
  verdict "the host's tclsh8.6 cannot start" matches "^host tclsh8.6 fails$"
fi
verdict "with --host-tcl it fails closed: the message and status 1" is "$(section plain)" \
  "Installer payload initialization failed. This is likely due to an incomplete or corrupt downloaded file.
status 1"
verdict "wrapped without options, the library is bundled" matches \
  "^library $work/default-installer/\.vessel/tcl8\.6\$"
verdict "wrapped without options, it runs" is "$(section default | tail -1)" "status 0"

exe=$work/probe-installer
verdict "the probe ran" matches "^patchlevel 8\.6\.[0-9]+$"
verdict "tcl_library lies inside the executable" matches "^library $exe/"
verdict "a Tcl module comes from the executable" matches "^msgcat [0-9.]+ .*source .*$exe/"
verdict "a script package comes from the executable" matches "^http [0-9.]+ .*$exe/"
verdict "clock formats with the bundled clock.tcl" matches "^clock 1970-01-02 00:00:00 (GMT|UTC)$"
verdict "an encoding file comes from the executable" matches "^encoding ąć$"
verdict "vfs loaded without its shared object on disk" matches "^vfs [0-9.]+$"
verdict "the probe exits with 0" is "$(section probe | tail -1)" "status 0"

verdict "the example installer installed" matches "^Installed 5 files in 8 folders"
verdict "the example installer exits with 0" is "$(section example | tail -1)" "status 0"
verdict "the installed files equal examples/app" diff -r -x install.log -x example-app.log \
  "$examples/app" "$work/target"
verdict "the installed program is executable" test -x "$work/target/bin/example-app"
verdict "the receipt carries the date and the Tcl version" grep -Eq \
  '^Example App .* installed [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC .*Tcl 8\.6\.[0-9]+' \
  "$work/target/install.log"

verdict "nothing written to TMPDIR, /tmp, /var/tmp or /dev/shm" \
  diff <(echo "$before") <(echo "$after")
verdict "the namespace script ran to its end" matches "^== end$"

finish
