#!/usr/bin/env bash
# The runtime that installers copy carries no debug info; the debug info lives in the
# separate file its debug link names, from which a debugger still gets it.
# Usage: lean_runtime_test.sh VESSEL
set -uo pipefail
vessel=$1
sections() { readelf -SW "$1" 2>/dev/null | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p'; }
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}
debug=$(sections "$vessel" | grep '^\.debug_' || true)
[ -z "$debug" ] || fail "the runtime carries debug sections: $(echo $debug)"
sections "$vessel" | grep -qx '\.symtab' || fail "the runtime lost its symbol table"
# Read with readelf: objcopy without an output file rewrites its input in place, which would
# pull the runtime from under the tests that run it at the same time.
link=$(readelf -p .gnu_debuglink "$vessel" 2>/dev/null | sed -n 's/^ *\[ *[0-9a-f]*\] *//p' | head -1)
case "$link" in
  vessel.debug*) ;;
  *) fail "the runtime's debug link names \"$link\", not vessel.debug" ;;
esac
[ -f "$vessel.debug" ] && sections "$vessel.debug" | grep -qx '\.debug_info' ||
  fail "$vessel.debug holds no debug info"
[ $failed -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $failed
