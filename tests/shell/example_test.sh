#!/usr/bin/env bash
# The example installer of `make demo` (examples/), wrapped and run:
#   - it installs examples/app byte for byte, with the executable flag, and writes a
#     receipt; on a pipe it prints one plain line per file, on a terminal a progress bar;
#   - an existing target is refused, or replaced with --force; the license needs --yes or
#     an answer on a terminal; --help, --list, --check, --extract and --quiet do what the
#     help says;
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

# A fresh target: every file arrives, plain lines on a pipe, a receipt, and the install step
# of main.tcl has run.
run fresh --yes "$work/target/sub"
verdict "a fresh install exits with 0" is "$(status fresh)" 0
verdict "it installs examples/app" diff -r -x install.log -x example-app.log "$examples/app" \
  "$work/target/sub"
verdict "executable flags are kept" test -x "$work/target/sub/bin/example-app" -a \
  ! -x "$work/target/sub/etc/example-app.conf"
verdict "the install step made the log" test -f "$work/target/sub/var/log/example-app.log"
verdict "no carriage returns on a pipe" is "$(output fresh | tr -d '\r')" "$(output fresh)"
verdict "one plain line per file" grep -Eq '^100%  var/log/\.keep$' "$work/fresh.out"
verdict "a summary" grep -q '^Installed 5 files in 8 folders' "$work/fresh.out"
verdict "the receipt lists the files" grep -Eq '^bin/example-app +347$' \
  "$work/target/sub/install.log"
verdict "no staging folder is left" is "$(ls -A "$work/target")" sub
# Again over the installed copy: refused, and nothing changes; --force replaces it.
echo changed >"$work/target/sub/etc/example-app.conf"
run again --yes "$work/target/sub"
verdict "installing over an existing target exits with 1" is "$(status again)" 1
verdict "the message names --force" grep -q 'exists already: --force replaces it' \
  "$work/again.err"
verdict "a refused install changes nothing" is "$(cat "$work/target/sub/etc/example-app.conf")" \
  changed
run again-unasked "$work/target/sub"
verdict "a target it cannot use is refused before the license is asked about" \
  grep -q 'exists already' "$work/again-unasked.err"
run force --yes --force "$work/target/sub"
verdict "--force exits with 0" is "$(status force)" 0
verdict "--force replaces the files" diff "$examples/app/etc/example-app.conf" \
  "$work/target/sub/etc/example-app.conf"
verdict "--force leaves no old tree" is "$(ls -A "$work/target")" sub

# The license: without a terminal it must be accepted with --yes, and --license shows it.
run no-yes "$work/no-yes"
verdict "without --yes and a terminal: exit status 1" is "$(status no-yes)" 1
verdict "without --yes: the message says how to accept" grep -q 'accept it with --yes' \
  "$work/no-yes.err"
verdict "without --yes: nothing is installed" test ! -e "$work/no-yes"
run license --license
verdict "--license shows the license" diff "$examples/LICENSE.txt" "$work/license.out"

# The other modes.
run help --help
verdict "--help exits with 0" is "$(status help)" 0
for option in --list --check --license --extract --target --quiet --yes --force --keep-setid; do
  verdict "--help explains $option" grep -q -- "^ .*$option" "$work/help.out"
done
verdict "--help gives the exit statuses" grep -q '0 done, 1 failed.*2 bad usage' "$work/help.out"
run list --list
verdict "--list exits with 0" is "$(status list)" 0
verdict "--list gives modes, sizes and names" grep -Eq '^-rwxr-xr-x +347  bin/example-app$' \
  "$work/list.out"
verdict "--list marks folders" grep -Eq '^drwxr-xr-x +-  share/doc/$' "$work/list.out"
run check --check
verdict "--check of a sound installer exits with 0" is "$(status check)" 0
run extract --yes --extract "$work/extracted"
verdict "--extract exits with 0" is "$(status extract)" 0
verdict "--extract gives the files" diff -r "$examples/app" "$work/extracted"
verdict "--extract writes no receipt and runs no install step" \
  test ! -e "$work/extracted/install.log" -a ! -e "$work/extracted/var/log/example-app.log"
run quiet --quiet --yes "$work/quiet"
verdict "--quiet installs" is "$(status quiet)/$(ls "$work/quiet/bin")" 0/example-app
verdict "--quiet prints nothing" is "$(output quiet)$(cat "$work/quiet.err")" ""
run quiet-failing --quiet --yes "$work/quiet"
verdict "--quiet still reports errors on standard error" \
  is "$(status quiet-failing)/$(output quiet-failing)" 1/
verdict "--quiet: the error says why" grep -q 'exists already' "$work/quiet-failing.err"

# Targets it cannot write: each fails with 1 and a message naming the problem.
: >"$work/a-file"
while IFS='|' read -r name target message; do
  run "$name" --yes "$target"
  verdict "$name: exit status 1" is "$(status "$name")" 1
  verdict "$name: the message says why" grep -q -- "$message" "$work/$name.err"
done <<EOF
file-as-target|$work/a-file|$work/a-file is not a folder
file-as-parent|$work/a-file/sub|$work/a-file is not a folder
no-new-folders|/proc/example-installer-test|cannot create the folder /proc/example-installer-test
EOF

# A damaged download: one byte of the image (stored as it is) flipped. The installer names the
# file, fails with 1, and leaves nothing behind: no target, no staging folder, and none of the
# folders it made on the way; what was there before stays. --check finds the damage too.
damaged=$work/damaged-installer
# Each file compressed on its own (not in packs), so that the image's bytes stand in the
# installer as they are.
"$tabula" wrap "$examples" -o "$damaged" --runtime "$vessel" --per-file >/dev/null
offset=$(LC_ALL=C grep -obUaP '\x89PNG\r' "$damaged" | tail -1 | cut -d: -f1)
if [ -n "$offset" ]; then
  printf '\x55' | dd of="$damaged" bs=1 seek=$((offset + 40)) conv=notrunc status=none
  mkdir -p "$work/half/keep"
  "$damaged" --yes "$work/half/made/on/the/way" >"$work/damaged.out" 2>"$work/damaged.err"
  echo $? >"$work/damaged.status"
  verdict "a damaged file fails the install with 1" is "$(status damaged)" 1
  verdict "the message names the damaged file" grep -q 'logo\.png.*damaged' "$work/damaged.err"
  verdict "a failed run removes what it created, and only that" \
    is "$(cd "$work/half" && find . | sort | tr '\n' ' ')" ". ./keep "
  "$damaged" --check >"$work/damaged-check.out" 2>"$work/damaged-check.err"
  echo $? >"$work/damaged-check.status"
  verdict "--check of a damaged installer exits with 1" is "$(status damaged-check)" 1
  verdict "--check names the damaged file" grep -q 'logo\.png.*damaged' "$work/damaged-check.err"
else
  verdict "the image is found in the installer" false
fi

run usage
verdict "no target is bad usage (exit status 2)" is "$(status usage)" 2
verdict "bad usage shows the usage" grep -q '^usage: ' "$work/usage.err"

# On a terminal (script(1) gives it one): a bar redrawn in place, ending at 100%, and the
# license shown and asked about: only y or yes installs.
if command -v script >/dev/null; then
  script -qec "$installer --yes $work/tty-target" /dev/null >"$work/tty.out" 2>&1
  verdict "a progress bar on a terminal" grep -q $'\r\[##############################\] 100%' \
    "$work/tty.out"
  while IFS='|' read -r name answer; do
    echo "$answer" | script -qec "$installer $work/tty-$name" /dev/null >"$work/tty-$name.out" 2>&1
    verdict "$name: the license is shown and asked about" \
      grep -q 'Do you accept the license of Example App 1.0? \[y/N\]' "$work/tty-$name.out"
    case $name in
      accept*) verdict "$name: installed" test -x "$work/tty-$name/bin/example-app" ;;
      *) verdict "$name: nothing installed" test ! -e "$work/tty-$name" ;;
    esac
  done <<EOF
accept-y|y
accept-yes|YES
decline-n|n
decline-empty|
EOF
fi

finish
