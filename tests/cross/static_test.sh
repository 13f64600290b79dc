#!/usr/bin/env bash
# Checks a static runtime (scripts/runtimes.sh: BUILD/runtimes/vessel-linux-<machine>) for the
# promise it makes: it starts on any Linux of its machine, whatever that system holds.
#   - the program asks the loader for nothing: no NEEDED entry, no program interpreter, and
#     it is built for MACHINE;
#   - installers wrapped with it, here with this machine's `tabula` (the example of
#     examples/ and this folder's installer_main.tcl), run in an empty root file system: a
#     chroot holding only the installer, /proc and the target folder (and, for another
#     machine, qemu-user's static program, which runs the installer there: binfmt is not
#     needed). The example installs its application into the target, and a second run
#     without --force refuses; installer_main.tcl reads its own files and writes its own;
#   - a script's `load` of a shared library fails with a clear error and the process goes on.
# Usage (as root, for chroot and mount): static_test.sh MACHINE NATIVE_BUILD RUNTIME WORK_DIR
#   NATIVE_BUILD holds this machine's `tabula`.
set -uo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 MACHINE NATIVE_BUILD RUNTIME WORK_DIR" >&2
  exit 2
fi
machine=$1 native=$2 runtime=$3 work=$4
script_dir=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$script_dir/../.." && pwd)
. "$script_dir/../shell/verdict.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "static_test.sh: needs root (chroot and mount)" >&2
  exit 2
fi
# A run killed before its cleanup may have left a /proc mounted under the work folder, which
# must not be removed with it.
grep " $work/" /proc/mounts | while read -r _ point _; do umount "$point"; done
rm -rf --one-file-system "$work"
mkdir -p "$work"

declare -A elf_machine=([x86_64]="Advanced Micro Devices X86-64" [aarch64]=AArch64 [s390x]="IBM S/390")
verdict "the $machine runtime is a program for $machine" \
  grep -q "Machine: *${elf_machine[$machine]}\$" <(readelf -h "$runtime")
verdict "it has no NEEDED entry" test -z "$(readelf -d "$runtime" | grep NEEDED)"
verdict "it has no program interpreter" test -z "$(readelf -l "$runtime" | grep -i interp)"

# The emulator, inside the chroot, for another machine.
emulator=()
if [ "$machine" != "$(uname -m)" ]; then
  emulator=("/qemu-$machine-static")
fi

# in_empty_root NAME INSTALLER ARGS...: runs the installer as / in a root that holds only it
# (as /installer), /proc, /target and the emulator; its output goes to $work/NAME.out.
mounted=()
cleanup() {
  for proc in "${mounted[@]}"; do umount "$proc" 2>/dev/null; done
}
trap cleanup EXIT
in_empty_root() {
  local name=$1 installer=$2 root=$work/root-$1
  shift 2
  if [ ! -d "$root" ]; then
    mkdir -p "$root/proc" "$root/target"
    cp "$installer" "$root/installer"
    [ ${#emulator[@]} -eq 0 ] || cp "$(command -v "qemu-$machine-static")" "$root${emulator[0]}"
    mount -t proc proc "$root/proc" || return 1
    mounted+=("$root/proc")
  fi
  env -i PATH=/ HOME=/ "$(command -v chroot)" "$root" "${emulator[@]}" /installer "$@" >"$work/$name.out" 2>&1
}

# --- the example installer -------------------------------------------------------------------
"$native/tabula" wrap "$source_dir/examples" -o "$work/example" --runtime "$runtime" >/dev/null
verdict "the example wraps with the $machine runtime" test $? -eq 0
in_empty_root example "$work/example" --yes /target/app
verdict "example: it installs in an empty root" test $? -eq 0
target=$work/root-example/target/app
verdict "example: the application arrives" cmp -s "$source_dir/examples/app/bin/example-app" \
  "$target/bin/example-app"
verdict "example: its install step ran" test -f "$target/var/log/example-app.log"
in_empty_root example "$work/example" --yes /target/app
verdict "example: a second install without --force refuses (status 1)" test $? -eq 1
verdict "example: and says why" grep -q "/target/app exists already" "$work/example.out"

# --- installer_main.tcl ----------------------------------------------------------------------
src=$work/src
mkdir -p "$src/data"
cp "$script_dir/installer_main.tcl" "$src/main.tcl"
printf 'caf\xc3\xa9 \xe2\x82\xac 42\n' >"$src/data/notes.txt"
head -c 4096 /dev/urandom >"$src/data/bytes.bin"
"$native/tabula" wrap "$src" -o "$work/probe" --runtime "$runtime" >/dev/null
verdict "the probe wraps" test $? -eq 0
in_empty_root probe "$work/probe" /target/out one "two words"
verdict "probe: it exits with 0" test $? -eq 0
verdict "probe: it names its machine" grep -q "^machine: $machine " "$work/probe.out"
verdict "probe: its binary file arrives byte for byte" \
  cmp -s "$src/data/bytes.bin" "$work/root-probe/target/out/bytes.bin"
verdict "probe: its text file arrives" cmp -s "$src/data/notes.txt" "$work/root-probe/target/out/notes.txt"
verdict "probe: it wrote its arguments" test "$(cat "$work/root-probe/target/out/args.txt")" = "one {two words}"

# --- load of a shared library ----------------------------------------------------------------
mkdir -p "$work/load"
cat >"$work/load/main.tcl" <<'TCL'
set code [catch {load /lib/libanything.so Anything} message]
puts "load: $code $message"
set code [catch {load {} Tb4tcl} message]
puts "built in: $code"
TCL
"$native/tabula" wrap "$work/load" -o "$work/loader" --runtime "$runtime" >/dev/null
in_empty_root load "$work/loader"
verdict "load: the installer goes on after the failed load" test $? -eq 0
verdict "load: a shared library fails with a clear error" \
  grep -q "^load: 1 .*dynamic loading" "$work/load.out"
verdict "load: packages built in still load" grep -q "^built in: 0" "$work/load.out"

cleanup
mounted=()
if grep -q " $work/" /proc/mounts; then
  echo "FAILED: a /proc under $work is still mounted"
  exit 1
fi
finish
