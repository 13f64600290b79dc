#!/usr/bin/env bash
# The static runtime of this machine (musl: BUILD/runtimes/vessel-linux-<machine>, from
# `make runtimes`) against the glibc one (BUILD/vessel), each figure a ratio static/glibc
# measured in the same run, the median of ROUNDS interleaved rounds (the machine is shared):
#   1. the size of each runtime;
#   2. start to exit of an installer whose main.tcl is empty (the Tcl library bundled, as
#      wrap does by default);
#   3. the example installer (examples/) installing its application into a fresh target;
#   4. the engine's allocations, inside one process (no start-up): 200,000 rows of strings
#      and integers appended to a view, sorted, committed and read back, run by each build's
#      vesselsh (BUILD/vesselsh and BUILD/static-<machine>/vesselsh): what musl's malloc
#      costs against glibc's.
# Usage: bench/static_runtime_bench.sh [BUILD_DIR]   (ROUNDS=n changes the number of rounds)
set -euo pipefail
. "$(dirname "$0")/payload_common.sh"
rounds=${ROUNDS:-7}
payload_bench_start static_runtime_bench "${1:-build}"
machine=$(uname -m)
static=$build/runtimes/vessel-linux-$machine
static_sh=$build/static-$machine/vesselsh
for tool in "$static" "$static_sh" "$build/vesselsh"; do
  [ -x "$tool" ] || {
    echo "static_runtime_bench: $tool is missing (make runtimes, then make cross-test builds vesselsh)" >&2
    exit 1
  }
done
source_dir=$(cd "$(dirname "$0")/.." && pwd)

echo "1. size: glibc $(stat -c %s "$build/vessel") bytes, static $(stat -c %s "$static") bytes," \
  "ratio $(ratio "$(stat -c %s "$static")" "$(stat -c %s "$build/vessel")")"

mkdir -p "$work/empty"
: >"$work/empty/main.tcl"
for kind in glibc static; do
  runtime=$build/vessel
  [ $kind = static ] && runtime=$static
  "$tabula" wrap "$work/empty" -o "$work/empty-$kind" --runtime "$runtime" >/dev/null
  "$tabula" wrap "$source_dir/examples" -o "$work/example-$kind" --runtime "$runtime" >/dev/null
done

cat >"$work/alloc.tcl" <<'TCL'
load {} Tb4tcl
set start [clock microseconds]
tb::file open db [lindex $argv 0]
tb::view layout db.rows {name score:I note}
for {set i 0} {$i < 200000} {incr i} {
  tb::row append db.rows name "name-[expr {($i * 7919) % 200000}]" score [expr {$i % 977}] \
    note "a note of some length for row $i"
}
set sorted [tb::select db.rows -sort name]
tb::file commit db
set total 0
tb::rows {score} db.rows { incr total $score }
tb::file close db
puts [expr {[clock microseconds] - $start}]
TCL

declare -A start install alloc
for ((round = 0; round < rounds; round++)); do
  for kind in glibc static; do
    start[$kind]+=" $(nanoseconds "$work/empty-$kind")"
    rm -rf "$work/target-$kind"
    install[$kind]+=" $(nanoseconds "$work/example-$kind" --yes --quiet "$work/target-$kind")"
    shell=$build/vesselsh
    [ $kind = static ] && shell=$static_sh
    rm -f "$work/alloc-$kind.tb"
    micros=$("$shell" "$work/alloc.tcl" "$work/alloc-$kind.tb")
    alloc[$kind]+=" $((micros * 1000))"
  done
done
for figure in start install alloc; do
  declare -n values=$figure
  glibc=$(median ${values[glibc]})
  static_value=$(median ${values[static]})
  case $figure in
    start) label="2. installer start (empty main.tcl)" ;;
    install) label="3. the example's install" ;;
    alloc) label="4. 200,000 rows appended, sorted, committed, read" ;;
  esac
  printf '%s: glibc %.1f ms, static %.1f ms, ratio %s\n' "$label" \
    "$(awk -v n="$glibc" 'BEGIN { print n / 1e6 }')" \
    "$(awk -v n="$static_value" 'BEGIN { print n / 1e6 }')" "$(ratio "$static_value" "$glibc")"
  unset -n values
done
