#!/usr/bin/env bash
# The Windows file strategy under wine, against itself and against the Linux build:
#   strategy_test.sh PROBE_EXE NATIVE_BUILD WORK
# PROBE_EXE is tests/win/probe.cc built for Windows; the same source is built here for this
# machine against NATIVE_BUILD's engine (lib/libtabula.a, and NATIVE_BUILD/tabula, the
# tool, dumps too). WINEPREFIX, WINEDEBUG and VESSEL_WINE (the wine program) come from the
# environment (tests/win/CMakeLists.txt sets them).
#  1. a file written on Windows dumps to the same JSON on Linux (probe and `tabula dump`),
#     and a file written on Linux to the same JSON on Windows;
#  2. commits alternate between the two builds on one file, each reading what the other
#     wrote;
#  3. a reader (one wine process) keeps its version, its columns and root walk byte for
#     byte, while writers (other wine processes) commit again and again over it; the same
#     run with the Linux build is the reference;
#  4. a second writer is refused while one holds the file, and let in once it is gone.
set -euo pipefail
probe_exe=${1:?usage: strategy_test.sh PROBE_EXE NATIVE_BUILD WORK}
native=${2:?usage: strategy_test.sh PROBE_EXE NATIVE_BUILD WORK}
work=${3:?usage: strategy_test.sh PROBE_EXE NATIVE_BUILD WORK}
root=$(cd "$(dirname "$0")/../.." && pwd)
wine=${VESSEL_WINE:-wine64}

rm -rf "$work"
mkdir -p "$work"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[[ -f "$native/lib/libtabula.a" ]] || {
  echo "strategy_test: $native/lib/libtabula.a is missing (build the target tabula_static)" >&2
  exit 1
}
g++ -std=c++17 -O1 -I"$root" -I"$root/include" "$root/tests/win/probe.cc" "$root/tools/json.cc" \
  "$root/tools/storage_json.cc" "$native/lib/libtabula.a" -Wl,--undefined=f4_StoreServices \
  -o "$work/probe-native"

win() { "$wine" "$probe_exe" "$@"; }
lin() { "$work/probe-native" "$@"; }

# 1. Each side reads what the other wrote, to the same JSON.
win commit "$work/w.tb" 0 && win commit "$work/w.tb" 1
lin commit "$work/l.tb" 0 && lin commit "$work/l.tb" 1
win dump "$work/w.tb" >"$work/w.win.json"
lin dump "$work/w.tb" >"$work/w.lin.json"
lin dump "$work/l.tb" >"$work/l.lin.json"
win dump "$work/l.tb" >"$work/l.win.json"
grep -q '"row 199 of step 1"' "$work/w.win.json" || fail "the Windows file lacks its last row"
cmp -s "$work/w.win.json" "$work/w.lin.json" || fail "a Windows file dumps differently on Linux"
cmp -s "$work/l.lin.json" "$work/l.win.json" || fail "a Linux file dumps differently on Windows"
cmp -s "$work/w.win.json" "$work/l.lin.json" || fail "the same commits made different storages"
if [[ -x "$native/tabula" ]]; then
  "$native/tabula" dump "$work/w.tb" >"$work/w.tool.json"
  cmp -s "$work/w.tool.json" "$work/w.lin.json" || fail "tabula dump reads the Windows file otherwise"
fi
# Byte for byte: the same commits on both systems write the same file.
cmp -s "$work/w.tb" "$work/l.tb" || fail "the same commits wrote different bytes"

# 2. Commits alternate between the builds on one file.
for step in 0 1 2 3 4 5 6 7; do
  if ((step % 2 == 0)); then side=win; else side=lin; fi
  $side commit "$work/a.tb" "$step" || fail "commit $step ($side) failed"
  for reader in win lin; do
    $reader dump "$work/a.tb" >"$work/a.$reader.json" || fail "$reader cannot read step $step"
  done
  grep -q "\"row 199 of step $step\"" "$work/a.win.json" || fail "step $step is not on file"
  cmp -s "$work/a.win.json" "$work/a.lin.json" || fail "the builds read step $step differently"
done

# 3. A reader keeps its version while writers commit over it. Without its locks the writers
# would reuse the space of its version (each commit rewrites every row). The reader creates
# READY only once it has read its version (and so holds it in the reader table); the writers
# start after that. The same run on Linux is the reference: the check is the same.
hold_beside_writers() {
  local side=$1 file="$work/r.$1.tb"
  $side commit "$file" 0
  rm -f "$work/ready" "$work/go"
  $side hold "$file" "$work/ready" "$work/go" >"$work/held.json" 2>"$work/held.err" &
  local holder=$!
  # Polled, not timed: the reader signals; only a reader that died stops the wait.
  while [[ ! -f "$work/ready" ]] && kill -0 "$holder" 2>/dev/null; do sleep 0.05; done
  if [[ ! -f "$work/ready" ]]; then
    wait "$holder" || true
    fail "$side: the reader did not start: $(cat "$work/held.err")"
    return
  fi
  for step in 1 2 3 4 5 6; do
    $side commit "$file" "$step" || fail "$side: commit $step beside the reader"
  done
  touch "$work/go"
  if ! wait "$holder"; then
    fail "$side: the reader lost its version: $(cat "$work/held.err")"
  fi
  grep -q '"row 199 of step 0"' "$work/held.json" || fail "$side: the reader did not read step 0"
  $side dump "$file" | grep -q '"row 199 of step 6"' || fail "$side: the last commit is not on file"
}
hold_beside_writers lin
hold_beside_writers win

# 4. A second writer is refused while one holds the file; let in once it is gone.
rm -f "$work/ready" "$work/go"
win writer "$work/r.win.tb" "$work/ready" "$work/go" &
writer=$!
while [[ ! -f "$work/ready" ]] && kill -0 "$writer" 2>/dev/null; do sleep 0.05; done
if [[ -f "$work/ready" ]]; then
  win refused "$work/r.win.tb" || fail "a second writer (another process) was not refused"
else
  fail "the first writer did not start"
fi
touch "$work/go"
wait "$writer" || fail "the first writer failed"
if win refused "$work/r.win.tb" 2>/dev/null; then fail "a writer was refused with nobody holding the file"; fi
win commit "$work/r.win.tb" 7 || fail "a writer after the first one could not commit"

if ((failures > 0)); then
  echo "strategy_test: $failures failure(s)" >&2
  exit 1
fi
echo "strategy_test: all passed"
