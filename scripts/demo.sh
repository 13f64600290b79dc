#!/usr/bin/env bash
# The demo: wraps examples/ (the application in examples/app and its installer script
# examples/main.tcl) into one executable with this machine's static runtime and the Tcl
# script library bundled, checks that it needs no shared library, shows what it
# carries, asks it for its help, listing and check, runs it into a temporary folder, shows
# the installed tree, and shows its errors for an existing target, a license not accepted
# and a target it cannot write. The installer stays in <build>/example-installer to try
# again.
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
# The static runtime (make runtimes, or make demo, builds it): the installer then needs
# nothing of the machine it runs on but a Linux kernel. examples/cpp is the C++ example of
# the engine, not part of the application.
runtime=$build/runtimes/vessel-linux-$(uname -m)
show "$build/tabula" wrap examples -o "$installer" --force --exclude cpp --runtime "$runtime"
ls -l "$installer"
if readelf -d "$installer" | grep -q NEEDED || readelf -l "$installer" | grep -q INTERP; then
  echo "demo: the installer should need no shared library and no program interpreter" >&2
  exit 1
fi
echo "(no shared library, no program interpreter: it starts on any Linux of this machine)"
if "$build/tabula" ls "$installer" | grep -q '  cpp/'; then
  echo "demo: examples/cpp should have been left out" >&2
  exit 1
fi

step "What it carries (the bundled Tcl library under .vessel/ left out)"
printf '$ %s\n' "$build/tabula ls $installer"
"$build/tabula" ls "$installer" | grep -v ' \.vessel/'
show "$build/tabula" verify "$installer"

step "What the installer itself says it does"
show "$installer" --help
show "$installer" --list
show "$installer" --check

step "Run it: install the application into a temporary folder (--yes accepts its license)"
target=$work/example-app
show "$installer" --yes "$target"

step "The installed tree"
(cd "$target" && find . -mindepth 1 | sort | while read -r path; do
  if [ -d "$path" ]; then printf '  %s  %10s  %s/\n' "$(stat -c %A "$path")" "" "${path#./}"
  else printf '  %s  %10d  %s\n' "$(stat -c %A "$path")" "$(stat -c %s "$path")" "${path#./}"
  fi
done)
show "$target/bin/example-app"

# expect_failure STATUS COMMAND...: shows the command and its error, and stops the demo
# unless it ends with exit status STATUS.
expect_failure() {
  local expected=$1 status=0
  shift
  show "$@" || status=$?
  echo "(exit status $status)"
  if [ "$status" -ne "$expected" ]; then
    echo "demo: the installer should have failed with exit status $expected" >&2
    exit 1
  fi
}

step "An existing target is refused; --force replaces it in one step"
expect_failure 1 "$installer" --yes "$target"
show "$installer" --yes --quiet --force "$target"
echo "(--quiet: nothing printed, exit status 0)"

step "Without a terminal (here: input from /dev/null), the license must be accepted with --yes"
expect_failure 1 "$installer" "$work/not-accepted" </dev/null

step "A target it cannot write (/proc takes no new folders)"
expect_failure 1 "$installer" --yes /proc/example-app

printf '\nThe installer is %s: run it with a folder of your choice.\n' "$installer"
