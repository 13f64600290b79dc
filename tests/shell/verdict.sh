# Shared by the shell-driven tests here: each check prints ok or FAILED, and the test ends
# with status 1 when any failed. Source it; call finish last (it removes $work on success).
failures=0

verdict() {  # verdict DESCRIPTION COMMAND...: ok when the command succeeds
  local description=$1
  shift
  if "$@"; then
    echo "ok: $description"
  else
    echo "FAILED: $description"
    failures=$((failures + 1))
  fi
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  rm -rf "$work"
  echo "all checks passed"
}
