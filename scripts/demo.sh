#!/usr/bin/env bash
# The demo: wraps examples/ (the application in examples/app and its installer script
# examples/main.tcl) into one executable with the Tcl script library bundled, shows what it
# carries, runs it into a temporary folder, shows the installed tree, and shows the error for
# a target it cannot write. The installer stays in <build>/example-installer to try again.
# Usage: scripts/demo.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
installer=$build/example-installer
work=$(mktemp -d "${TMPDIR:-/tmp}/vessel-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT

step() { printf '\n== %s\n' "$*"; }
show() {
  printf '$ %s\n' "$*"
  "$@"
}

step "Wrap examples/ into one executable (the runtime, its payload and Tcl's script library)"
# examples/cpp is the C++ example of the engine, not part of the application.
show "$build/tabula" wrap examples -o "$installer" --force --exclude cpp
ls -l "$installer"
if "$build/tabula" ls "$installer" | grep -q '  cpp/'; then
  echo "demo: examples/cpp should have been left out" >&2
  exit 1
fi

step "What it carries (the bundled Tcl library under .vessel/ left out)"
printf '$ %s\n' "$build/tabula ls $installer"
"$build/tabula" ls "$installer" | grep -v ' \.vessel/'
show "$build/tabula" verify "$installer"

step "Run it: install the application into a temporary folder"
target=$work/example-app
show "$installer" "$target"

step "The installed tree"
(cd "$target" && find . -mindepth 1 | sort | while read -r path; do
  if [ -d "$path" ]; then printf '  %s  %10s  %s/\n' "$(stat -c %A "$path")" "" "${path#./}"
  else printf '  %s  %10d  %s\n' "$(stat -c %A "$path")" "$(stat -c %s "$path")" "${path#./}"
  fi
done)
show "$target/bin/example-app"

step "A target it cannot write (/proc takes no new folders)"
status=0
show "$installer" /proc/example-app || status=$?
echo "(exit status $status)"
if [ "$status" -ne 1 ]; then
  echo "demo: the installer should have failed with exit status 1" >&2
  exit 1
fi

printf '\nThe installer is %s: run it with a folder of your choice.\n' "$installer"
