#!/usr/bin/env bash
# The installer front end on Windows, under wine:
#   frontend_test.sh TABULA VESSEL_EXE ELF_RUNTIME WORK
# TABULA is the Linux tool, VESSEL_EXE the Windows runtime, ELF_RUNTIME a Linux runtime (for
# the wraps that must pass there), WORK a scratch folder (emptied). WINEPREFIX, WINEDEBUG and
# VESSEL_WINE (the wine program) come from the environment.
#  1. the example installer puts examples/app into C:\... and Z:\... targets, byte for byte,
#     with the files' times; a second install refuses, --force replaces;
#  2. a file without its owner's write bit gets the read-only attribute; a link to a file
#     inside the tree installs as a copy, a link to a folder is refused, naming it;
#  3. names Windows cannot give a file: wrap refuses them for a Windows runtime and takes
#     them for a Linux one, and the front end refuses them before anything is written;
#  4. a target with a file open in another process is not replaced: the install fails
#     naming the file, the old target stays as it was, no staging folder is left;
#  5. a target path longer than 260 characters works.
# Ctrl-C is not tested: wine gives no way to send a console control event to a process
# from a script.
set -euo pipefail
usage="usage: frontend_test.sh TABULA VESSEL_EXE ELF_RUNTIME WORK"
tabula=${1:?$usage}
vessel_exe=${2:?$usage}
elf_runtime=${3:?$usage}
work=${4:?$usage}
root=$(cd "$(dirname "$0")/../.." && pwd)
wine=${VESSEL_WINE:-wine64}
export WINEDEBUG=${WINEDEBUG:--all}
: "${WINEPREFIX:?set WINEPREFIX to a wine prefix}"
drive_c=$WINEPREFIX/drive_c

rm -rf "$work"
mkdir -p "$work"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
win() { "$wine" "$@"; }
# The Windows form of a Linux path, on wine's Z: drive.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# Fails unless the tree $2 holds exactly the files of $1, byte for byte, with their times.
same_tree() {
  local from=$1 to=$2 what=$3 rel
  while IFS= read -r rel; do
    if ! cmp -s "$from/$rel" "$to/$rel"; then
      fail "$what: $rel differs"
    elif [[ $(stat -c %Y "$from/$rel") != $(stat -c %Y "$to/$rel") ]]; then
      fail "$what: $rel lost its time"
    fi
  done < <(cd "$from" && find . -type f | sed 's|^\./||')
}
no_staging() {
  local left
  left=$(find "$1" -maxdepth 1 -name '.*.staging-*' | head -1)
  [[ -z $left ]] || fail "$2: the staging folder $left was left behind"
}

# --- 1. the example, into C:\ and Z:\ targets ---------------------------------------------
"$tabula" wrap "$root/examples" -o "$work/example.exe" --force --runtime "$vessel_exe" >/dev/null
rm -rf "$drive_c/vessel-it"
mkdir -p "$drive_c/vessel-it"
win "$work/example.exe" --yes --quiet 'C:\vessel-it\Example App' || fail "install into C:\\ failed"
same_tree "$root/examples/app" "$drive_c/vessel-it/Example App" "C: install"
[[ -f "$drive_c/vessel-it/Example App/install.log" ]] || fail "C: install: no receipt"
[[ -f "$drive_c/vessel-it/Example App/var/log/example-app.log" ]] || fail "C: install: no hook"
no_staging "$drive_c/vessel-it" "C: install"

z=$work/z/target
win "$work/example.exe" --yes --quiet "$(winpath "$z")" || fail "install into Z:\\ failed"
same_tree "$root/examples/app" "$z" "Z: install"
if win "$work/example.exe" --yes --quiet "$(winpath "$z")" 2>"$work/again.err"; then
  fail "a second install without --force was let through"
fi
grep -q 'exists already' "$work/again.err" || fail "second install: $(cat "$work/again.err")"
touch "$z/left-over"
win "$work/example.exe" --yes --quiet --force "$(winpath "$z")" || fail "--force failed"
[[ ! -e $z/left-over ]] || fail "--force kept the old target's files"
same_tree "$root/examples/app" "$z" "--force install"
no_staging "$work/z" "--force install"

# --- 2. modes and links ------------------------------------------------------------------
mkdir -p "$work/modes/app/sub"
cat >"$work/modes/main.tcl" <<'TCL'
package require installer
installer::main -product Modes -source app
TCL
echo "read only" >"$work/modes/app/ro.txt"
echo "writable" >"$work/modes/app/sub/rw.txt"
chmod 0444 "$work/modes/app/ro.txt"
ln -s sub/rw.txt "$work/modes/app/copy.txt"
touch -d @1000000000 "$work/modes/app/sub/rw.txt"
"$tabula" wrap "$work/modes" -o "$work/modes.exe" --force --runtime "$vessel_exe" >/dev/null
m=$work/m/target
win "$work/modes.exe" --yes --quiet "$(winpath "$m")" || fail "modes install failed"
# wine keeps the read-only attribute as a file without write bits.
[[ $(stat -c %A "$m/ro.txt") != *w* ]] || fail "ro.txt did not become read-only"
[[ $(stat -c %A "$m/sub/rw.txt") == *w* ]] || fail "rw.txt became read-only"
[[ ! -L $m/copy.txt ]] && cmp -s "$m/copy.txt" "$work/modes/app/sub/rw.txt" ||
  fail "the link to a file was not installed as its copy"
[[ $(stat -c %Y "$m/copy.txt") == 1000000000 ]] || fail "the copy lacks its file's time"
# Read-only files go again with --force (the old tree is removed).
win "$work/modes.exe" --yes --quiet --force "$(winpath "$m")" || fail "--force over read-only"

ln -s sub "$work/modes/app/folder-link"
"$tabula" wrap "$work/modes" -o "$work/modes2.exe" --force --runtime "$vessel_exe" >/dev/null
if win "$work/modes2.exe" --yes --quiet "$(winpath "$work/m/t2")" 2>"$work/link.err"; then
  fail "a link to a folder was installed"
fi
grep -q 'folder-link' "$work/link.err" || fail "link refusal: $(cat "$work/link.err")"
[[ ! -e $work/m/t2 ]] || fail "a refused install left its target"
no_staging "$work/m" "refused link"

# --- 3. names Windows cannot give a file -------------------------------------------------
# name|what the message names
bad_names=(
  "Readme.txt README.txt|README.txt"
  "ς.txt σ.txt|σ.txt"
  "con|con"
  "NUL.txt|NUL.txt"
  "com1.tar.gz|com1.tar.gz"
  "a:b|a:b"
  "what?|what?"
  "trailing.|trailing."
  "trailing |trailing "
  'back\slash|back\slash'
)
for row in "${bad_names[@]}"; do
  names=${row%%|*}
  named=${row#*|}
  src=$work/names/src
  rm -rf "$src"
  mkdir -p "$src/app/d"
  cp "$work/modes/main.tcl" "$src/main.tcl"
  for name in $names; do echo x >"$src/app/d/$name"; done
  [[ $names == "trailing " ]] && echo x >"$src/app/d/trailing "
  if "$tabula" wrap "$src" -o "$work/names.exe" --force --runtime "$vessel_exe" \
    >/dev/null 2>"$work/wrap.err"; then
    fail "wrap for Windows took \"$names\""
  elif ! grep -qF "app/d/$named" "$work/wrap.err"; then
    fail "wrap's refusal of \"$names\" names no path: $(cat "$work/wrap.err")"
  fi
  "$tabula" wrap "$src" -o "$work/names-elf" --force --runtime "$elf_runtime" >/dev/null ||
    fail "wrap for Linux refused \"$names\""
done
# The front end: a folder on disk that holds a case clash and a device name.
fe=$work/fe
mkdir -p "$fe/src/sub" "$fe/payload"
echo a >"$fe/src/sub/Readme.txt"
echo b >"$fe/src/sub/README.txt"
cat >"$fe/payload/main.tcl" <<TCL
package require installer
installer::main -product Names -source [lindex \$argv 0] -argv [lrange \$argv 1 end]
TCL
"$tabula" wrap "$fe/payload" -o "$fe/fe.exe" --force --runtime "$vessel_exe" >/dev/null
if win "$fe/fe.exe" "$(winpath "$fe/src")" --yes "$(winpath "$fe/t")" 2>"$fe/err"; then
  fail "the front end installed a case clash"
fi
grep -q 'sub/README.txt' "$fe/err" && grep -q 'letter case' "$fe/err" ||
  fail "case clash message: $(cat "$fe/err")"
rm "$fe/src/sub/README.txt"
# Windows folds the final sigma with the other one; Tcl's tolower does not.
echo s >"$fe/src/sub/ς"
echo t >"$fe/src/sub/σ"
if win "$fe/fe.exe" "$(winpath "$fe/src")" --yes "$(winpath "$fe/t")" 2>"$fe/err"; then
  fail "the front end installed a case clash of sigmas"
fi
grep -q 'letter case' "$fe/err" || fail "sigma clash message: $(cat "$fe/err")"
rm "$fe/src/sub/ς" "$fe/src/sub/σ"
echo c >"$fe/src/sub/aux.c"
if win "$fe/fe.exe" "$(winpath "$fe/src")" --yes "$(winpath "$fe/t")" 2>"$fe/err"; then
  fail "the front end installed a device name"
fi
grep -q 'sub/aux.c' "$fe/err" || fail "device name message: $(cat "$fe/err")"
[[ ! -e $fe/t ]] || fail "a refused install left its target"
no_staging "$fe" "refused names"

# --- 4. a target in use ------------------------------------------------------------------
mkdir -p "$work/holder"
cat >"$work/holder/main.tcl" <<'TCL'
# Holds the file argv[0] open until the file argv[1] exists; says so in argv[1].ready.
lassign $argv file flag
set held [open $file r]
close [open $flag.ready w]
while {![file exists $flag]} {after 50}
close $held
TCL
"$tabula" wrap "$work/holder" -o "$work/holder.exe" --force --runtime "$vessel_exe" >/dev/null
before=$(cd "$z" && find . -type f -exec md5sum {} + | sort)
win "$work/holder.exe" "$(winpath "$z/etc/example-app.conf")" "$(winpath "$work/flag")" &
holder=$!
for _ in $(seq 1 200); do [[ -e $work/flag.ready ]] && break; sleep 0.1; done
[[ -e $work/flag.ready ]] || fail "the holder did not start"
if win "$work/example.exe" --yes --quiet --force "$(winpath "$z")" 2>"$work/busy.err"; then
  fail "a target in use was replaced"
fi
grep -q 'etc/example-app.conf' "$work/busy.err" && grep -q 'in use' "$work/busy.err" ||
  fail "target in use: $(cat "$work/busy.err")"
touch "$work/flag"
wait "$holder" || fail "the holder failed"
[[ $(cd "$z" && find . -type f -exec md5sum {} + | sort) == "$before" ]] ||
  fail "the target in use was changed"
no_staging "$work/z" "target in use"
win "$work/example.exe" --yes --quiet --force "$(winpath "$z")" ||
  fail "--force failed once the target was free"

# --- 5. a long target path ---------------------------------------------------------------
part=$(printf 'long-folder-name-%.0s' 1 2 3)
long="C:\\vessel-it\\$part\\$part\\$part\\$part\\$part\\target"
(( ${#long} > 260 )) || fail "the long path is only ${#long} characters"
win "$work/example.exe" --yes --quiet "$long" || fail "install into a long path failed"
linux_long=$drive_c/vessel-it/$part/$part/$part/$part/$part/target
same_tree "$root/examples/app" "$linux_long" "long path"
win "$work/example.exe" --yes --quiet --force "$long" || fail "--force into a long path failed"

rm -rf "$drive_c/vessel-it"
if ((failures)); then
  echo "frontend_test: $failures failure(s)" >&2
  exit 1
fi
echo "frontend_test: all passed"
