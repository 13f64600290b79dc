#!/usr/bin/env bash
# Runs every benchmark executable built under <build>/bench. Each benchmark reports its
# own ratio against a baseline measured in the same run, so the figures mean something
# on a shared, noisy machine.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
# Installer payloads: whole processes against tclsh8.6 and plain files (a script of its own).
"$(dirname "$0")/../bench/payload_bench.sh" "$build"
# Payload size against tar, with the start and read cost of each way of storing.
"$(dirname "$0")/../bench/payload_size_bench.sh" "$build"
# Wrapping a 300 MB file: peak memory and time against tar czf.
"$(dirname "$0")/../bench/payload_stream_bench.sh" "$build"
