#!/usr/bin/env bash
# Checks a runtime built for another machine (aarch64, s390x) under qemu-user, against
# this machine's build:
#   - datafiles written through tb:: on either machine (committed, and saved from memory
#     through a channel) dump to the same JSON with either machine's `tabula` tool, and the
#     other machine writes in its own byte order;
#   - a datafile of either machine, read in through a channel on the other one and
#     committed there, dumps the same;
#   - commits alternate between the two machines on one datafile, in both modes of
#     writing (in place and extending), starting from a file of either machine: after each
#     step both tools dump what the same steps give on this machine alone;
#   - installers wrapped here with that machine's runtime (plain, and with the Tcl library
#     bundled) run their main.tcl there, and one wrapped there (its payload in that
#     machine's byte order) runs here: arguments, files, binary data.
# qemu is called explicitly, so no binfmt registration is needed.
# Usage: cross_test.sh ARCH NATIVE_BUILD CROSS_BUILD RUNTIME WORK_DIR
#   NATIVE_BUILD and CROSS_BUILD hold vesselsh and tabula of each machine (the build
#   folders); RUNTIME is the runtime built for ARCH.
set -uo pipefail
if [ $# -ne 5 ]; then
  echo "usage: $0 ARCH NATIVE_BUILD CROSS_BUILD RUNTIME WORK_DIR" >&2
  exit 2
fi
arch=$1 native=$2 cross=$3 runtime=$4 work=$5
script_dir=$(cd "$(dirname "$0")" && pwd)
. "$script_dir/../shell/verdict.sh"
rm -rf "$work"
mkdir -p "$work"

emulator=("qemu-$arch-static" -L "/usr/$arch-linux-gnu")
# The header a datafile starts with on each machine: its own byte order.
declare -A header=([x86_64]=JL [aarch64]=JL [s390x]=LJ)
here_header=${header[$(uname -m)]}
there_header=${header[$arch]}

# on SIDE PROGRAM ARGS...: runs vesselsh or tabula of this machine (here) or the other one.
on() {
  local side=$1 program=$2
  shift 2
  if [ "$side" = here ]; then
    "$native/$program" "$@"
  else
    "${emulator[@]}" "$cross/$program" "$@"
  fi
}
other() { [ "$1" = here ] && echo there || echo here; }
datafile() { on "$1" vesselsh "$script_dir/datafile.tcl" "${@:2}"; }
head2() { head -c 2 "$1"; }
# same_dump FILE REFERENCE: both machines' tools dump FILE as the JSON in REFERENCE.
same_dump() {
  on here tabula dump "$1" >"$1.here.json" && cmp -s "$1.here.json" "$2" &&
    on there tabula dump "$1" >"$1.there.json" && cmp -s "$1.there.json" "$2"
}

# --- one datafile, written on both machines ----------------------------------------------
for side in here there; do
  datafile $side write "$work/$side.tb"
  datafile $side save "$work/$side-saved.tb"
done
on here tabula dump "$work/here.tb" >"$work/reference.json"
verdict "the reference dump holds the rows" grep -q '"epsilon", 70000' "$work/reference.json"
verdict "this machine writes $here_header" test "$(head2 "$work/here.tb")" = "$here_header"
verdict "$arch writes $there_header" test "$(head2 "$work/there.tb")" = "$there_header"
verdict "$arch saves through a channel in $there_header" \
  test "$(head2 "$work/there-saved.tb")" = "$there_header"
for side in here there; do
  datafile $side load "$work/$(other $side).tb" "$work/$side-loaded.tb"
  verdict "$side loads a file of the other machine into its own byte order" \
    test "$(head2 "$work/$side-loaded.tb")" = "$(head2 "$work/$side.tb")"
done
for file in here.tb there.tb here-saved.tb there-saved.tb here-loaded.tb there-loaded.tb; do
  verdict "$file dumps alike on both machines" same_dump "$work/$file" "$work/reference.json"
done

# --- commits alternating between the machines --------------------------------------------
for mode in rw extend; do
  cp "$work/here.tb" "$work/ref-$mode.tb"
  for step in 1 2 3; do
    datafile here change "$work/ref-$mode.tb" $mode $step
    on here tabula dump "$work/ref-$mode.tb" >"$work/ref-$mode-$step.json"
  done
  for start in here there; do
    file=$work/from-$start-$mode.tb
    cp "$work/$start.tb" "$file"
    side=$(other $start)  # the first change is made on the machine that did not write it
    for step in 1 2 3; do
      datafile $side change "$file" $mode $step
      verdict "$mode: a $start file after step $step on $side" \
        same_dump "$file" "$work/ref-$mode-$step.json"
      side=$(other $side)
    done
    verdict "$mode: a $start file keeps its byte order" \
      test "$(head2 "$file")" = "$(head2 "$work/$start.tb")"
  done
done

# --- installers ----------------------------------------------------------------------------
# The runtime is as self-contained as this machine's: Tcl, zlib, the C++ library and the vfs
# package inside, so it asks the loader for the C library alone, and carries no rpath.
dynamic=$(readelf -d "$runtime")
declare -A elf_machine=([aarch64]=AArch64 [s390x]="IBM S/390")
verdict "the $arch runtime is a program for $arch" \
  grep -q "Machine: *${elf_machine[$arch]}\$" <(readelf -h "$runtime")
verdict "it needs only the C library" test -z "$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' \
  <<<"$dynamic" | grep -v -E '^(libc\.so|libm\.so|ld-linux-aarch64\.so|ld64\.so)')"
verdict "it carries no rpath" test -z "$(grep -E 'RPATH|RUNPATH' <<<"$dynamic")"
src=$work/src
mkdir -p "$src/data"
cp "$script_dir/installer_main.tcl" "$src/main.tcl"
for ((i = 0; i < 1024; i++)); do printf "\\$(printf %03o $((i * 7 % 256)))"; done >"$src/data/bytes.bin"
printf 'caf\xc3\xa9 \xe2\x82\xac 42\n' >"$src/data/notes.txt"
sum=0
for ((i = 0; i < 1024; i++)); do sum=$((sum + i * 7 % 256)); done
# byte_order HEADER: the byte order Tcl names for a machine that writes HEADER.
byte_order() { [ "$1" = JL ] && echo littleEndian || echo bigEndian; }
# Installers: wrapped here for the other machine (plain, on the host's Tcl library, and with
# the library bundled), and wrapped there, with its payload in its byte order, for this
# machine. Wrap bundles the library unless told otherwise, so plain asks for --host-tcl.
for how in plain bundle wrapped-there; do
  installer=$work/installer-$how
  if [ $how = wrapped-there ]; then
    wrap_on=there runs_on=here machine=$(uname -m) header=$here_header
    options=(--runtime "$native/vessel")
  else
    wrap_on=here runs_on=there machine=$arch header=$there_header
    options=(--runtime "$runtime")
    [ $how = plain ] && options+=(--host-tcl)
    [ $how = bundle ] && options+=(--bundle-tcl)
  fi
  on $wrap_on tabula wrap "$src" -o "$installer" "${options[@]}" >/dev/null
  verdict "$how: wrapped on $wrap_on for $machine" test $? -eq 0
  if [ $how = plain ]; then
    verdict "plain: it carries no Tcl library" test -z "$(on here tabula ls "$installer" | grep ' \.vessel/$')"
  fi
  out=$work/out-$how
  if [ $runs_on = here ]; then
    "$installer" "$out" one "two words" "" >"$work/$how.stdout" 2>&1
  else
    "${emulator[@]}" "$installer" "$out" one "two words" "" >"$work/$how.stdout" 2>&1
  fi
  verdict "$how: the installer exits with 0" test $? -eq 0
  expected="args: 3 one|two words|
bytes: 1024 sum $sum
notes: café € 42
machine: $machine $(byte_order "$header")"
  verdict "$how: it prints what it found" test "$(cat "$work/$how.stdout")" = "$expected"
  verdict "$how: its binary file arrives byte for byte" cmp -s "$src/data/bytes.bin" "$out/bytes.bin"
  verdict "$how: its text file arrives" cmp -s "$src/data/notes.txt" "$out/notes.txt"
  verdict "$how: it wrote its arguments" test "$(cat "$out/args.txt")" = "one {two words} {}"
done
verdict "the payload wrapped on $arch is in its byte order ($there_header)" \
  test "$(tail -c +$(($(stat -c %s "$native/vessel") + 1)) "$work/installer-wrapped-there" |
    head -c 2)" = "$there_header"

finish
