#!/usr/bin/env bash
# Wrapping one large file: peak memory and time of `tabula wrap`, against `tar czf` of the
# same tree in the same run. Goal: a 300 MB file wraps in under 128 MB of peak memory, in
# at most 1.2 times the time of `tar czf`. Then `tabula update` of the installer with that
# file changed: its peak memory is held to the same bound, and is reported as a ratio to the
# wrap's; so is that of an update that changes the same amount of text held in many smaller
# files. The file is text (base64 of random bytes), which
# compresses to about three quarters, as much of what installers carry does.
# Usage: bench/payload_stream_bench.sh [BUILD_DIR]   (STREAM_MB=n changes the file's size)
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=payload_common.sh
. "$(dirname "$0")/payload_common.sh"
payload_bench_start payload_stream_bench "${1:-build}"
megabytes=${STREAM_MB:-300}
[ -x /usr/bin/time ] || {
  echo "payload_stream_bench: /usr/bin/time is missing (scripts/setup.sh installs it)" >&2
  exit 1
}
mkdir -p "$work/tree"
echo 'puts ok' >"$work/tree/main.tcl"
# Text of the size asked for (base64 of random bytes) into $1. base64 ends on a broken pipe
# once head has its bytes.
makeText() {
  (head -c $((megabytes * 3 / 4 * 1048576 + 1048576)) /dev/urandom | base64 -w 76 || true) |
    head -c $((megabytes * 1048576)) >"$1"
}
makeText "$work/tree/large.txt"

# A tree of many smaller files into $1, as much text as the large file: nine tenths in files
# of 400 KB (stored in a piece each), the rest in files of 16 KB (packed).
makeSmallFiles() {
  rm -rf "$1"
  mkdir -p "$1/docs" "$1/notes"
  echo 'puts ok' >"$1/main.tcl"
  makeText "$work/text"
  head -c $((megabytes * 1048576 / 10 * 9)) "$work/text" | (cd "$1/docs" && split -b 400k -a 4)
  tail -c $((megabytes * 1048576 / 10)) "$work/text" | (cd "$1/notes" && split -b 16k -a 4)
  rm "$work/text"
}

# "peak-KB seconds" of a command.
measure() { /usr/bin/time -f '%M %e' "$@" 2>&1 >/dev/null | tail -1; }

read -r tarKb tarSec <<<"$(measure tar czf "$work/tree.tgz" -C "$work/tree" .)"
read -r wrapKb wrapSec <<<"$(measure "$tabula" wrap "$work/tree" -o "$work/inst" --runtime "$vessel")"
read -r storeKb storeSec <<<"$(measure "$tabula" wrap "$work/tree" -o "$work/stored" --runtime "$vessel" --store)"
makeText "$work/tree/large.txt"
read -r updateKb updateSec <<<"$(measure "$tabula" update "$work/inst" "$work/tree")"
"$tabula" verify "$work/inst" >/dev/null
[ "$("$work/inst")" = ok ] || {
  echo "payload_stream_bench: the installer does not run" >&2
  exit 1
}
# The same amount of text in many smaller files, every one of them changed by the update.
rm -f "$work/inst" "$work/stored" "$work/tree.tgz"
makeSmallFiles "$work/small"
"$tabula" wrap "$work/small" -o "$work/small-inst" --runtime "$vessel" >/dev/null
makeSmallFiles "$work/small"
read -r smallKb smallSec <<<"$(measure "$tabula" update "$work/small-inst" "$work/small")"
"$tabula" verify "$work/small-inst" >/dev/null
[ "$("$work/small-inst")" = ok ] || {
  echo "payload_stream_bench: the installer of small files does not run" >&2
  exit 1
}
echo "== payload_stream_bench: one file of $megabytes MB"
printf '%-22s %10s %10s %12s\n' "" "peak MB" "seconds" "time / tar"
printf '%-22s %10.1f %10.2f %12s\n' "tar czf (baseline)" "$(ratio "$tarKb" 1024)" "$tarSec" 1.00
printf '%-22s %10.1f %10.2f %12s\n' "tabula wrap" "$(ratio "$wrapKb" 1024)" "$wrapSec" \
  "$(ratio "$wrapSec" "$tarSec")"
printf '%-22s %10.1f %10.2f %12s\n' "tabula wrap --store" "$(ratio "$storeKb" 1024)" "$storeSec" \
  "$(ratio "$storeSec" "$tarSec")"
printf '%-22s %10.1f %10.2f %12s\n' "tabula update (changed)" "$(ratio "$updateKb" 1024)" \
  "$updateSec" "$(ratio "$updateSec" "$tarSec")"
printf '%-22s %10.1f %10.2f %12s\n' "update (small files)" "$(ratio "$smallKb" 1024)" \
  "$smallSec" "$(ratio "$smallSec" "$tarSec")"
awk -v kb="$wrapKb" -v w="$wrapSec" -v t="$tarSec" -v ukb="$updateKb" -v skb="$smallKb" 'BEGIN {
  printf "goal: under 128 MB: %s; at most 1.2 x tar czf: %s\n",
    (kb < 128 * 1024) ? "met" : "missed", (w <= 1.2 * t) ? "met" : "missed"
  printf "update: peak %.2f x the wrap'"'"'s; under 128 MB: %s\n", ukb / kb,
    (ukb < 128 * 1024) ? "met" : "missed"
  printf "update of small files: peak %.2f x the wrap'"'"'s; under 128 MB: %s\n", skb / kb,
    (skb < 128 * 1024) ? "met" : "missed" }'
