#!/usr/bin/env bash
# Installers wrapped here with the Windows runtime, run under wine:
#   installer_test.sh NATIVE_BUILD RUNTIME_EXE WORK
# NATIVE_BUILD holds this machine's `tabula`, which wraps; RUNTIME_EXE is
# vessel-windows-x86_64.exe. WINEPREFIX, WINEDEBUG and VESSEL_WINE come from the environment
# (tests/win/CMakeLists.txt sets them).
#  1. tests/cross/installer_main.tcl: the arguments as Windows passes them (spaces, quotes,
#     backslashes, characters beyond the code page), a text file and binary data byte for
#     byte, from an installer in a folder whose name is not ASCII;
#  2. VESSEL_CHECK=1 checks everything before main.tcl, and passes on a sound installer;
#     the example installer answers --check, and fails it with a byte of a file changed;
#  3. it fails closed: cut short or with a byte changed, the installer prints the boot
#     failure message, exits with status 1 and runs nothing of main.tcl;
#  4. a signed installer (tabula wrap --sign, --trust) runs, and with its signature changed
#     fails closed.
set -uo pipefail
native=${1:?usage: installer_test.sh NATIVE_BUILD RUNTIME_EXE WORK}
runtime=${2:?usage: installer_test.sh NATIVE_BUILD RUNTIME_EXE WORK}
work=${3:?usage: installer_test.sh NATIVE_BUILD RUNTIME_EXE WORK}
script_dir=$(cd "$(dirname "$0")" && pwd)
. "$script_dir/../shell/verdict.sh"
wine=${VESSEL_WINE:-wine64}
# wine reads the command line of a Unix program in the locale's encoding.
export LC_ALL=C.UTF-8
rm -rf "$work"
mkdir -p "$work"
failure_message="Installer payload initialization failed."

# --- 1. arguments, text and binary data -----------------------------------------------------
src=$work/src
mkdir -p "$src/data"
cp "$script_dir/../cross/installer_main.tcl" "$src/main.tcl"
printf 'caf\xc3\xa9 \xe2\x82\xac 42\n' >"$src/data/notes.txt"
head -c 65536 /dev/urandom >"$src/data/bytes.bin"
"$native/tabula" wrap "$src" -o "$work/probe.exe" --runtime "$runtime" >/dev/null
verdict "the probe wraps with the Windows runtime" test $? -eq 0
# An installer in a folder whose name Windows' code page cannot hold.
folder="$work/Grüße 世界"
mkdir -p "$folder"
cp "$work/probe.exe" "$folder/setup.exe"
args=(one "two words" 'say "hi"' 'back\slash\' "Grüße 世界" "")
"$wine" "$folder/setup.exe" "$work/out" "${args[@]}" >"$work/probe.out" 2>&1
verdict "probe: it exits with 0" test $? -eq 0
verdict "probe: it runs as a Windows program" grep -q "^machine: amd64 littleEndian" "$work/probe.out"
verdict "probe: its binary file arrives byte for byte" cmp -s "$src/data/bytes.bin" "$work/out/bytes.bin"
verdict "probe: its text file arrives byte for byte" cmp -s "$src/data/notes.txt" "$work/out/notes.txt"
# Standard output is in the system's code page, one byte to a character (what it cannot hold
# becomes "?"): read as UTF-8, "é" and "€" are one character each, not two and three.
verdict "probe: it read its text file as UTF-8" env LC_ALL=C grep -q "^notes: caf. . 42" "$work/probe.out"
expected=$(printf '%s\n' 'one {two words} {say "hi"} back\\slash\\ {Grüße 世界} {}')
verdict "probe: its arguments arrive as given" test "$(cat "$work/out/args.txt")" = "$expected"

# A Windows host has no Tcl whose script library an installer could take.
"$native/tabula" wrap "$src" -o "$work/host-tcl.exe" --runtime "$runtime" --host-tcl \
  >"$work/host-tcl.out" 2>&1
verdict "wrap --host-tcl is refused for the Windows runtime" test $? -ne 0
verdict "and says why" grep -q "needs the Tcl script library bundled" "$work/host-tcl.out"
verdict "and writes nothing" test ! -e "$work/host-tcl.exe"

# An installer deeper than Windows' 260 characters finds and checks itself as well.
deep=$work/$(printf 'folder-%02d/' $(seq 1 30))
mkdir -p "$deep"
cp "$work/probe.exe" "$deep/setup.exe"
VESSEL_CHECK=1 "$wine" "$deep/setup.exe" "$work/out-deep" one >"$work/deep.out" 2>&1
verdict "an installer in a path of ${#deep} characters runs, checked in full" test $? -eq 0

# --- 2. the full check -------------------------------------------------------------------
VESSEL_CHECK=1 "$wine" "$work/probe.exe" "$work/checked" one >"$work/check.out" 2>&1
verdict "VESSEL_CHECK=1: a sound installer runs" test $? -eq 0
verdict "VESSEL_CHECK=1: and main.tcl ran" test -f "$work/checked/args.txt"

# --- 3. fail closed --------------------------------------------------------------------------
size=$(stat -c %s "$work/probe.exe")
runtime_size=$(stat -c %s "$runtime")
# flip NAME OFFSET: a copy of the installer with the byte at OFFSET inverted.
flip() {
  cp "$work/probe.exe" "$work/$1.exe"
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$work/$1.exe" | tr -d ' ')
  printf "$(printf '\\%03o' $((255 - byte)))" |
    dd of="$work/$1.exe" bs=1 seek="$2" conv=notrunc status=none
}
cut() {
  cp "$work/probe.exe" "$work/$1.exe"
  truncate -s "-$2" "$work/$1.exe"
}
# A damaged installer: the failure message, status 1, and main.tcl never ran.
refused() {
  local name=$1 env=$2
  rm -rf "$work/out-$name"
  env $env "$wine" "$work/$name.exe" "$work/out-$name" >"$work/$name.out" 2>&1
  local status=$?
  verdict "$name: refused with status 1" test $status -eq 1
  verdict "$name: with the boot failure message" grep -q "^$failure_message" "$work/$name.out"
  verdict "$name: main.tcl never ran" test ! -e "$work/out-$name"
}
cut cut1 1 && refused cut1 ""
cut cut4096 4096 && refused cut4096 ""
flip runtime_code 4096 && refused runtime_code ""
flip runtime_end $((runtime_size - 1)) && refused runtime_end ""
flip last_byte $((size - 1)) && refused last_byte ""
flip payload_head $((runtime_size + 1)) && refused payload_head ""
# A byte of bytes.bin (stored, not compressed: random data): with VESSEL_CHECK=1 the check
# finds it before main.tcl.
python3 - "$work/probe.exe" "$src/data/bytes.bin" >"$work/file-offset" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
needle = open(sys.argv[2], 'rb').read()[:64]
print(data.find(needle))
PY
offset=$(cat "$work/file-offset")
verdict "the payload stores bytes.bin as it is" test "$offset" -gt "$runtime_size"
flip file_byte $((offset + 10)) && refused file_byte "VESSEL_CHECK=1"

# --- --check ------------------------------------------------------------------------------
# The example installer's front end checks the whole installer; a changed byte of a file it
# carries (which a start without VESSEL_CHECK does not read) is reported.
"$native/tabula" wrap "$script_dir/../../examples" -o "$work/example.exe" --runtime "$runtime" >/dev/null
"$wine" "$work/example.exe" --check >"$work/example-check.out" 2>&1
verdict "--check: the example installer is sound" test $? -eq 0
verdict "--check: and says so" grep -q "The installer is sound" "$work/example-check.out"
# Stored as it is (--store --per-file), so that a byte of README.txt can be found and changed.
"$native/tabula" wrap "$script_dir/../../examples" -o "$work/example-stored.exe" --store \
  --per-file --runtime "$runtime" >/dev/null
readme=$script_dir/../../examples/app/share/doc/example-app/README.txt
python3 - "$work/example-stored.exe" "$readme" >"$work/readme-offset" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
print(data.rfind(open(sys.argv[2], 'rb').read()[:48]))
PY
offset=$(cat "$work/readme-offset")
verdict "--check: the README is stored as it is" test "$offset" -gt "$runtime_size"
cp "$work/example-stored.exe" "$work/example-damaged.exe"
byte=$(od -An -tu1 -j "$((offset + 5))" -N1 "$work/example-stored.exe" | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
  dd of="$work/example-damaged.exe" bs=1 seek="$((offset + 5))" conv=notrunc status=none
"$wine" "$work/example-stored.exe" --check >/dev/null 2>&1
verdict "--check: the stored form is sound" test $? -eq 0
"$wine" "$work/example-damaged.exe" --check >"$work/example-damaged.out" 2>&1
verdict "--check: a changed file fails it (status 1)" test $? -eq 1
verdict "--check: naming the file" grep -q "README.txt" "$work/example-damaged.out"

# --- 4. signatures -----------------------------------------------------------------------
"$native/tabula" keygen "$work/key" >/dev/null
"$native/tabula" wrap "$src" -o "$work/signed.exe" --runtime "$runtime" --sign "$work/key" \
  --trust "$work/key.pub" >/dev/null
verdict "a signed installer wraps" test $? -eq 0
VESSEL_CHECK=1 "$wine" "$work/signed.exe" "$work/out-signed" one >"$work/signed.out" 2>&1
verdict "signed: it runs, checked in full" test $? -eq 0
cp "$work/signed.exe" "$work/probe.exe"
signed_size=$(stat -c %s "$work/signed.exe")
# The signature is the file's last 64 bytes.
flip bad_signature $((signed_size - 20)) && refused bad_signature ""
verdict "tabula verify refuses the changed signature" \
  bash -c '! "$0" verify "$1" >/dev/null 2>&1' "$native/tabula" "$work/bad_signature.exe"

finish
