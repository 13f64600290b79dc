#!/usr/bin/env bash
# The example installer of `make demo` (examples/), wrapped and run:
#   - it installs examples/app byte for byte, with the executable flag, and writes a
#     receipt; on a pipe it prints one plain line per file, on a terminal a progress bar;
#   - a target it cannot write fails with exit status 1 and a message naming it, and a run
#     that fails halfway removes what it created and nothing else;
#   - a damaged file is named and installs nothing; bad usage exits with 2.
# Usage: example_test.sh TABULA VESSEL EXAMPLES_DIR WORK_DIR
set -uo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 TABULA VESSEL EXAMPLES_DIR WORK_DIR" >&2
  exit 2
fi
tabula=$1 vessel=$2 examples=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
installer=$work/example-installer
"$tabula" wrap "$examples" -o "$installer" --runtime "$vessel" >/dev/null || {
  echo "FAILED: tabula wrap"
  exit 1
}
. "$(dirname "$0")/verdict.sh"
is() { [ "$1" = "$2" ]; }
# run NAME ARGS...: runs the installer, keeping its output, error output and status.
run() {
  local name=$1
  shift
  "$installer" "$@" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.status"
}
status() { cat "$work/$1.status"; }
output() { cat "$work/$1.out"; }

# A fresh target: every file arrives, plain lines on a pipe, a receipt.
run fresh "$work/target/sub"
verdict "a fresh install exits with 0" is "$(status fresh)" 0
verdict "it installs examples/app" diff -r -x install.log "$examples/app" "$work/target/sub"
verdict "executable flags are kept" test -x "$work/target/sub/bin/example-app" -a \
  ! -x "$work/target/sub/etc/example-app.conf"
verdict "no carriage returns on a pipe" is "$(output fresh | tr -d '\r')" "$(output fresh)"
verdict "one plain line per file" grep -Eq '^100%  var/log/\.keep$' "$work/fresh.out"
verdict "a summary" grep -q '^Installed 5 files in 8 folders' "$work/fresh.out"
verdict "the receipt lists the files" grep -Eq '^bin/example-app +347$' \
  "$work/target/sub/install.log"
# Again over the installed copy: files are replaced.
echo changed >"$work/target/sub/etc/example-app.conf"
run again "$work/target/sub"
verdict "installing again exits with 0" is "$(status again)" 0
verdict "installing again replaces the files" diff "$examples/app/etc/example-app.conf" \
  "$work/target/sub/etc/example-app.conf"

# Targets it cannot write: each fails with 1 and a message naming the problem.
: >"$work/a-file"
while IFS='|' read -r name target message; do
  run "$name" "$target"
  verdict "$name: exit status 1" is "$(status "$name")" 1
  verdict "$name: the message says why" grep -q -- "$message" "$work/$name.err"
done <<EOF
file-as-target|$work/a-file|$work/a-file is not a folder
file-as-parent|$work/a-file/sub|$work/a-file is not a folder
no-new-folders|/proc/example-installer-test|cannot create the folder /proc/example-installer-test
EOF

# Halfway: var/ is taken by a file, so the run fails after creating other folders. What it
# made goes again; what was there before stays.
mkdir -p "$work/half/keep"
: >"$work/half/var"
run half "$work/half"
verdict "a run that fails halfway exits with 1" is "$(status half)" 1
verdict "a failed run removes what it created, and only that" \
  is "$(cd "$work/half" && find . | sort | tr '\n' ' ')" ". ./keep ./var "

# A damaged download: one byte of the image (stored as it is) flipped. The installer names the
# file, fails with 1, and leaves no half-installed application behind.
damaged=$work/damaged-installer
# Each file compressed on its own (not in packs), so that the image's bytes stand in the
# installer as they are.
"$tabula" wrap "$examples" -o "$damaged" --runtime "$vessel" --per-file >/dev/null
offset=$(LC_ALL=C grep -obUaP '\x89PNG\r' "$damaged" | tail -1 | cut -d: -f1)
if [ -n "$offset" ]; then
  printf '\x55' | dd of="$damaged" bs=1 seek=$((offset + 40)) conv=notrunc status=none
  "$damaged" "$work/damaged-target" >"$work/damaged.out" 2>"$work/damaged.err"
  echo $? >"$work/damaged.status"
  verdict "a damaged file fails the install with 1" is "$(status damaged)" 1
  verdict "the message names the damaged file" grep -q 'logo\.png.*damaged' "$work/damaged.err"
  verdict "nothing of a damaged install is left" test ! -e "$work/damaged-target"
else
  verdict "the image is found in the installer" false
fi

run usage
verdict "no target is bad usage (exit status 2)" is "$(status usage)" 2
verdict "bad usage shows the usage" grep -q '^usage: ' "$work/usage.err"

# On a terminal (script(1) gives it one): a bar redrawn in place, ending at 100%.
if command -v script >/dev/null; then
  script -qec "$installer $work/tty-target" /dev/null >"$work/tty.out" 2>&1
  verdict "a progress bar on a terminal" grep -q $'\r\[##############################\] 100%' \
    "$work/tty.out"
fi

finish
