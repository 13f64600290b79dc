#!/usr/bin/env bash
# Benchmarks of installer payloads, each a ratio against a baseline measured in the same run
# (the machine is shared, so every figure is the fastest of several interleaved rounds):
#   1. start to exit of a wrapped "hello" installer against `tclsh8.6 hello.tcl`, with the
#      host's Tcl library and with the library bundled (--bundle-tcl);
#   2. reading a 50 MB file from the mounted payload against reading the same bytes from a
#      plain file, in the same process: a file stored as it is (random bytes, read through
#      a memo channel) and a compressed one (text, inflated as a stream);
#   3. `tabula update` after changing one 1 KB file in a 100 MB installer: the bytes
#      written, as a share of the installer's size;
#   4. start to exit of a signed 10 MB and 100 MB installer against the same installer
#      unsigned: what checking the signature at start-up costs.
# Usage: bench/payload_bench.sh [BUILD_DIR]   (ROUNDS=n changes the number of rounds)
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=payload_common.sh
. "$(dirname "$0")/payload_common.sh"
rounds=${ROUNDS:-5}
command -v tclsh8.6 >/dev/null || {
  echo "payload_bench: tclsh8.6 is missing (scripts/setup.sh installs it)" >&2
  exit 1
}
payload_bench_start payload_bench "${1:-build}"

# Nanoseconds per run of the command, averaged over count runs: wall clock, then processor
# time (user and system). On a loaded machine the wall clock waits for the processor too;
# processor time shows the work itself.
per_run() {
  local count=$1 i times TIMEFORMAT='%3R %3U %3S'
  shift
  times=$({ time for ((i = 0; i < count; i++)); do "$@" >/dev/null; done; } 2>&1)
  awk -v n="$count" '{ printf "%d %d\n", $1 * 1e9 / n, ($2 + $3) * 1e9 / n }' <<<"$times"
}
# The smaller of two per-run figures (0 stands for none yet).
least() { echo $(($2 == 0 || $1 < $2 ? $1 : $2)); }
ms() { awk -v ns="$1" 'BEGIN { printf "%.2f ms", ns / 1e6 }'; }

echo "== payload_bench: start to exit"
mkdir -p "$work/hello"
echo 'puts hello' >"$work/hello/main.tcl"
cp "$work/hello/main.tcl" "$work/hello.tcl"
"$tabula" wrap "$work/hello" -o "$work/hello-host" --runtime "$vessel" --host-tcl >/dev/null
"$tabula" wrap "$work/hello" -o "$work/hello-bundled" --runtime "$vessel" --bundle-tcl >/dev/null
if [ "$("$work/hello-host")" != hello ] || [ "$("$work/hello-bundled")" != hello ]; then
  echo "payload_bench: the hello installers do not say hello" >&2
  exit 1
fi
declare -A wall cpu
commands=(tclsh host bundled)
declare -A command=([tclsh]="tclsh8.6 $work/hello.tcl" [host]="$work/hello-host"
  [bundled]="$work/hello-bundled")
for name in "${commands[@]}"; do wall[$name]=0 cpu[$name]=0; done
for ((round = 0; round < rounds; round++)); do
  for name in "${commands[@]}"; do
    # shellcheck disable=SC2086 # the command's words split on purpose
    read -r w c <<<"$(per_run 20 ${command[$name]})"
    wall[$name]=$(least "$w" "${wall[$name]}")
    cpu[$name]=$(least "$c" "${cpu[$name]}")
  done
done
printf '%-38s %10s %10s\n' "" "wall" "processor"
printf '%-38s %10s %10s\n' "tclsh8.6 hello.tcl (baseline)" "$(ms "${wall[tclsh]}")" \
  "$(ms "${cpu[tclsh]}")"
for name in host bundled; do
  case $name in
    host) what="wrapped hello, host's Tcl library" ;;
    *) what="wrapped hello, bundled Tcl library" ;;
  esac
  printf '%-38s %10s %10s   ratio %s wall (aim: at most 1.2), %s processor\n' "$what" \
    "$(ms "${wall[$name]}")" "$(ms "${cpu[$name]}")" "$(ratio "${wall[$name]}" "${wall[tclsh]}")" \
    "$(ratio "${cpu[$name]}" "${cpu[tclsh]}")"
done

echo "== payload_bench: reading 50 MB"
mkdir -p "$work/read"
head -c $((50 << 20)) /dev/urandom >"$work/read/random.bin"
# Text that deflates to about three quarters: what a compressed payload file looks like.
(base64 -w 76 "$work/read/random.bin" || true) | head -c $((50 << 20)) >"$work/read/text.txt"
cat >"$work/read/main.tcl" <<'EOF'
# Reads a payload file and the same bytes from a plain file, in 64 KB pieces, rounds times
# each, interleaved; prints the fastest microseconds of each.
lassign $argv name plain rounds
proc readAll {path} {
    set start [clock microseconds]
    set f [open $path rb]
    set total 0
    # Lengths only: comparing binary data with "" would convert every piece to text.
    while {[set n [string length [read $f 65536]]]} {incr total $n}
    close $f
    list [expr {[clock microseconds] - $start}] $total
}
set inside [file join [info nameofexecutable] $name]
set best {}
for {set i 0} {$i < $rounds} {incr i} {
    foreach which {payload plain} path [list $inside $plain] {
        lassign [readAll $path] us total
        if {$total != [file size $plain]} {error "read $total bytes of $path"}
        if {![dict exists $best $which] || $us < [dict get $best $which]} {
            dict set best $which $us
        }
    }
}
puts "[dict get $best payload] [dict get $best plain]"
EOF
"$tabula" wrap "$work/read" -o "$work/reader" --runtime "$vessel" >/dev/null
"$tabula" ls "$work/reader" | grep -E ' (random\.bin|text\.txt)$' | sed 's/^/    /'
for file in random.bin text.txt; do
  read -r payload plain <<<"$("$work/reader" "$file" "$work/read/$file" "$rounds")"
  case $file in
    random.bin) what="stored as it is (random bytes)" ;;
    *) what="compressed (text)" ;;
  esac
  printf '%-34s payload %8.1f ms   plain file %8.1f ms   ratio %s\n' "$what" \
    "$(awk -v u="$payload" 'BEGIN { print u / 1000 }')" \
    "$(awk -v u="$plain" 'BEGIN { print u / 1000 }')" "$(ratio "$payload" "$plain")"
done
rm -rf "$work/read" "$work/reader"

echo "== payload_bench: tabula update of one 1 KB file in a 100 MB installer"
mkdir -p "$work/big/data"
for i in $(seq 1 10); do head -c $((10 << 20)) /dev/urandom >"$work/big/data/part$i.bin"; done
head -c 768 /dev/urandom | base64 -w 0 >"$work/big/settings.txt"
echo 'puts ok' >"$work/big/main.tcl"
"$tabula" wrap "$work/big" -o "$work/big-installer" --runtime "$vessel" >/dev/null
head -c 768 /dev/urandom | base64 -w 0 >"$work/big/settings.txt"
cp "$work/big-installer" "$work/big-before"
report=$("$tabula" update "$work/big-installer" "$work/big")
written=$(sed -n 's/.* wrote \([0-9]*\) bytes.*/\1/p' <<<"$report")
size=$(stat -c %s "$work/big-installer")
# The bytes that differ are a floor for the bytes written: a check on the tool's report.
differing=$(cmp -l "$work/big-before" "$work/big-installer" 2>/dev/null | wc -l || true)
[ "$("$work/big-installer")" = ok ] || {
  echo "payload_bench: the updated installer does not run" >&2
  exit 1
}
sed 's/^/    /' <<<"$report"
printf 'installer %d bytes; written %d bytes (%d bytes differ): share %s%%\n' "$size" \
  "$written" "$differing" "$(awk -v w="$written" -v s="$size" 'BEGIN { printf "%.4f", 100 * w / s }')"

echo "== payload_bench: start to exit of a signed installer"
# A signed installer verifies its signature over the whole file before any script runs: the
# cost grows with the installer's size. Baseline: the same installer unsigned, which checks
# only its mark, the payload's extent and its metadata at start.
"$tabula" keygen "$work/key" >/dev/null
printf '%-30s %12s %12s %8s\n' "" "unsigned" "signed" "ratio"
for mb in 10 100; do
  rm -rf "$work/sized"
  mkdir -p "$work/sized"
  echo 'puts ok' >"$work/sized/main.tcl"
  head -c $((mb << 20)) /dev/urandom >"$work/sized/data.bin"
  "$tabula" wrap "$work/sized" -o "$work/sized-plain" --runtime "$vessel" --host-tcl --store \
    >/dev/null
  "$tabula" wrap "$work/sized" -o "$work/sized-signed" --runtime "$vessel" --host-tcl --store \
    --sign "$work/key" --trust "$work/key.pub" >/dev/null
  if [ "$("$work/sized-plain")" != ok ] || [ "$("$work/sized-signed")" != ok ]; then
    echo "payload_bench: the $mb MB installers do not run" >&2
    exit 1
  fi
  plain=0 signed=0
  for ((round = 0; round < rounds; round++)); do
    read -r w _ <<<"$(per_run 3 "$work/sized-plain")"
    plain=$(least "$w" "$plain")
    read -r w _ <<<"$(per_run 3 "$work/sized-signed")"
    signed=$(least "$w" "$signed")
  done
  printf '%-30s %12s %12s %8s\n' "$mb MB installer, start to exit" "$(ms "$plain")" \
    "$(ms "$signed")" "$(ratio "$signed" "$plain")"
  rm -f "$work/sized-plain" "$work/sized-signed"
done
