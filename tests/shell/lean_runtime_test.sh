#!/usr/bin/env bash
# The runtime that installers copy carries no debug info; the debug info lives in the
# separate file its debug link names, from which a debugger still gets it.
# Usage: lean_runtime_test.sh VESSEL
set -uo pipefail
vessel=$1
sections() { readelf -SW "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p'; }
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}
debug=$(sections "$vessel" | grep '^\.debug_' || true)
[ -z "$debug" ] || fail "the runtime carries debug sections: $(echo $debug)"
sections "$vessel" | grep -qx '\.symtab' || fail "the runtime lost its symbol table"
link=$(objcopy --dump-section .gnu_debuglink=/dev/stdout "$vessel" 2>/dev/null | tr -d '\0' | head -c 64)
case "$link" in
  vessel.debug*) ;;
  *) fail "the runtime's debug link names \"$link\", not vessel.debug" ;;
esac
[ -f "$vessel.debug" ] && sections "$vessel.debug" | grep -qx '\.debug_info' ||
  fail "$vessel.debug holds no debug info"
[ $failed -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $failed
