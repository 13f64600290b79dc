#!/usr/bin/env bash
# Runs the project's own suites on another machine (aarch64, s390x) under qemu-user:
#   suites.sh ARCH NATIVE_BUILD CROSS_BUILD [full|static]
#   - every tcltest suite of the tb:: layer (tests/tcl) in that machine's vesselsh, with
#     this machine's `tabula` tool writing and reading their fixture datafiles, so each
#     suite crosses the byte order once more on a big-endian machine;
#   - the suites of the runtime's own extensions (zlib, rechan, librarypath; the README's
#     example); boot.test, mount.test and the tool's suites (tests/tools) start the runtime
#     and installers as processes, which cross_test.sh does under qemu;
#   - the engine's storage tests (tabula_store_tests: file access, columns, formats,
#     commits), or with `full` every engine test program, or with `static` none (a static
#     runtime's build, BUILD/static-<machine>, has no test programs).
# This machine's own build (ARCH is this machine) runs without the emulator.
# Tests that start programs of their own (the crash sweep's and the system-call sweep's writer
# processes) and the memory bounds over 300,000 subviews are left out:
# those programs are built for the other machine, and qemu does not follow an exec.
# Exits with 1 when any suite fails.
set -uo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 ARCH NATIVE_BUILD CROSS_BUILD [full|static]" >&2
  exit 2
fi
arch=$1 native=$(cd "$2" && pwd) cross=$(cd "$3" && pwd) scope=${4:-}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
emulator=("qemu-$arch-static" -L "/usr/$arch-linux-gnu")
[ "$arch" = "$(uname -m)" ] && emulator=()
failed=()

# suite NAME COMMAND...: runs one suite, its output in $cross/cross-suites/NAME.log.
# The suites' scratch files go there too.
mkdir -p "$cross/cross-suites"
cd "$cross/cross-suites"
suite() {
  local name=$1
  shift
  if "$@" >"$cross/cross-suites/$name.log" 2>&1; then
    echo "ok: $arch $name"
  else
    echo "FAILED: $arch $name (log: $cross/cross-suites/$name.log)"
    tail -20 "$cross/cross-suites/$name.log"
    failed+=("$name")
  fi
}

export TABULA_TOOL=$native/tabula VESSEL_EXE=$cross/vessel VESSEL_EMULATOR="${emulator[*]}"
for test in "$source_dir"/tests/tcl/*.test; do
  name=$(basename "$test" .test)
  # nested.test bounds the memory of a loop over 300,000 subviews: the emulator's own memory
  # counts in what it measures, and the engine's logic it checks is the same on every machine.
  [ "$name" = nested ] && continue
  suite "tcl_$name" "${emulator[@]}" "$cross/vesselsh" "$source_dir/tests/tcl/run.tcl" static "$test"
done

# On a big-endian machine these tests do not apply as they are written: they compare
# datafile bytes, or raw cell bytes read through another type, with what a little-endian
# machine lays out ("JL" headers, least significant byte first), or fill a column with
# bytes in that order. What such a machine writes is checked by cross_test.sh instead.
declare -A little_endian_only=(
  [tabula_core_tests]=ReferenceTest.MisfitValuesAreReadSafely
  [tabula_store_tests]=ColOfIntsTest.SavedSizeTellsTheWidthBackForEveryRowCount:DamagedTest.TheCraftedBaselineLoads:Datafiles/LayoutTest.*:FormatTest.ComparesPerType:FormatTest.ShortIntegerBuffersArePaddedNotOverrun:MemoCommitTest.DatafileBytesStayTheSame:NumericReadTest.TypedReadsKeepTheirValuesAtEveryWidth:RoundTripTest.DatafileAppendedToAnotherFileNeverTouchesTheHost:SyncTest.SyncingLeavesTheDatafileBytesAsTheyWere:WholeByteWidths/ColOfIntsReadTest.*:WriteOrderTest.GrowingAndInPlaceCommits
  [tabula_views_tests]=WrittenBytesTest.*
)
big_endian=$([ "$arch" = s390x ] && echo yes || echo no)

# rechan-create-1 starts a fresh process of the interpreter itself to see its first
# channel names.
for name in zlib rechan pwb readme; do
  suite "shell_$name" "${emulator[@]}" "$cross/vesselsh" "$source_dir/tests/shell/run.tcl" \
    "$source_dir/tests/shell/$name.test" -skip rechan-create-1
done

programs=(tabula_store_tests)
[ "$scope" = full ] && programs=(tabula_core_tests tabula_store_tests tabula_views_tests)
[ "$scope" = static ] && programs=()
for program in "${programs[@]}"; do
  # The sweeps and the snapshot test start worker processes of their own (one through a
  # preloaded library of this machine's), which a foreign program under an emulator cannot do.
  # NestedRelease* writes and reads a file of 300,000 subviews in child processes, for a
  # memory bound: minutes under an emulator, and nothing in it depends on the machine.
  skip='CrashSweep*:SyscallSweep*:SnapshotTest*:NestedRelease*'
  [ "$big_endian" = yes ] && skip+=":${little_endian_only[$program]}"
  suite "$program" "${emulator[@]}" "$cross/$program" --gtest_filter="-$skip"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "$arch: ${#failed[@]} suite(s) failed: ${failed[*]}"
  exit 1
fi
echo "$arch: all suites passed"
