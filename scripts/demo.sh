#!/usr/bin/env bash
# Shows the runtime starting. Without an installer payload appended, the boot cannot
# complete: the runtime prints its fixed failure message and exits with status 1.
set -uo pipefail
build=${1:-build}
echo "\$ $build/vessel"
"$build/vessel"
echo "(exit status $?)"
