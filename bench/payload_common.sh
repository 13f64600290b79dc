# shellcheck shell=bash
# The start the payload benchmarks share (bench/payload_*bench.sh source it): the built
# tools, a scratch folder removed on exit, and the ratio that every figure is given as.

# payload_bench_start NAME [BUILD_DIR]: sets build, tabula and vessel (the tools of
# BUILD_DIR, build by default) and work (a fresh scratch folder, removed when the script
# exits). Exits with a message naming NAME when a tool is not built.
payload_bench_start() {
  local name=$1 tool
  build=$(cd "${2:-build}" && pwd)
  tabula=$build/tabula
  vessel=$build/vessel
  for tool in "$tabula" "$vessel"; do
    [ -x "$tool" ] || {
      echo "$name: $tool is missing (build it first)" >&2
      exit 1
    }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# a / b with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# median VALUES...: the middle one.
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# nanoseconds COMMAND...: the wall clock of one run.
nanoseconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $((end - start))
}
