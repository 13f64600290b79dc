#!/usr/bin/env bash
# Payload size against tar, and what each way of storing costs at start and when reading,
# on a documentation-like tree: many small text files (Tcl's script library and the C++
# standard headers of the build machine, copied into one folder). Every figure is a ratio
# against a baseline measured in the same run:
#   size      the payload (the installer less the runtime) / `tar czf`, and / `tar cJf`,
#             for --store, --per-file (each file compressed on its own) and the default
#             (small files compressed together in packs); goal: default at most 1.1 x tar czf;
#   start     start to exit of the installer (main.tcl does nothing) / the --store one;
#   read      reading every file through the mounted payload / the --store one.
# Start and read are the fastest of ROUNDS interleaved rounds (default 5).
# Usage: bench/payload_size_bench.sh [BUILD_DIR]
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=payload_common.sh
. "$(dirname "$0")/payload_common.sh"
payload_bench_start payload_size_bench "${1:-build}"
rounds=${ROUNDS:-5}

tree=$work/tree
mkdir -p "$tree/docs"
for source in /usr/share/tcltk/tcl8.6 /usr/include/c++; do
  [ -d "$source" ] && cp -rL "$source" "$tree/docs/$(basename "$source")"
done
cat >"$tree/main.tcl" <<'TCL'
# With "read": reads every file of the payload, in 64 KB pieces.
if {[lindex $argv 0] ne "read"} return
proc walk {dir} {
    foreach path [glob -nocomplain -directory $dir *] {
        if {[file isdirectory $path]} {
            walk $path
        } else {
            set f [open $path rb]
            while {[string length [read $f 65536]]} {}
            close $f
        }
    }
}
walk [file dirname [file normalize [info script]]]
TCL
files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
(cd "$tree" && tar czf "$work/tree.tgz" . && tar cJf "$work/tree.txz" .)
tgz=$(stat -c %s "$work/tree.tgz")
txz=$(stat -c %s "$work/tree.txz")
runtime=$(stat -c %s "$vessel")

ms() { awk -v ns="$1" 'BEGIN { printf "%.1f ms", ns / 1e6 }'; }
# Nanoseconds of one run of the command (wall clock), the fastest so far kept in best[key].
declare -A best
timed() {
  local key=$1 start end
  shift
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  local took=$((end - start))
  if [ -z "${best[$key]:-}" ] || [ "$took" -lt "${best[$key]}" ]; then best[$key]=$took; fi
}

choices=(store per-file packs)
declare -A option=([store]=--store [per-file]=--per-file [packs]=)
declare -A size
for choice in "${choices[@]}"; do
  # shellcheck disable=SC2086 # an empty option is no word
  "$tabula" wrap "$tree" -o "$work/$choice" --runtime "$vessel" ${option[$choice]} >/dev/null
  size[$choice]=$(($(stat -c %s "$work/$choice") - runtime))
  "$tabula" verify "$work/$choice" >/dev/null
done
for ((round = 0; round < rounds; round++)); do
  for choice in "${choices[@]}"; do
    timed "start-$choice" "$work/$choice"
    timed "read-$choice" "$work/$choice" read
  done
done

echo "== payload_size_bench: $files files, $bytes bytes; tar czf $tgz bytes, tar cJf $txz bytes"
printf '%-10s %12s %9s %9s %12s %7s %12s %7s\n' "" "payload" "/ czf" "/ cJf" "start" "ratio" \
  "read all" "ratio"
for choice in "${choices[@]}"; do
  printf '%-10s %12d %9s %9s %12s %7s %12s %7s\n' "$choice" "${size[$choice]}" \
    "$(ratio "${size[$choice]}" "$tgz")" "$(ratio "${size[$choice]}" "$txz")" \
    "$(ms "${best[start-$choice]}")" "$(ratio "${best[start-$choice]}" "${best[start-store]}")" \
    "$(ms "${best[read-$choice]}")" "$(ratio "${best[read-$choice]}" "${best[read-store]}")"
done
verdict=$(awk -v p="${size[packs]}" -v t="$tgz" 'BEGIN { print (p <= 1.1 * t) ? "met" : "missed" }')
echo "goal: the default payload at most 1.1 x tar czf: $verdict ($(ratio "${size[packs]}" "$tgz"))"
