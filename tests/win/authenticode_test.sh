#!/usr/bin/env bash
# Installers of the Windows runtime signed with Authenticode, end to end, under wine:
#   tests/win/authenticode_test.sh RUNTIME TOOL WORK
# RUNTIME is a Windows runtime (a PE image, vessel.exe), TOOL the `tabula` tool of this
# machine, WORK a scratch folder (emptied first). WINEPREFIX names the wine prefix to run in;
# VESSEL_WINE the wine program (/usr/lib/wine/wine64 by default).
# A small folder is wrapped with the runtime, unsigned and signed with our own key, and each
# installer signed with osslsigncode and a self-signed code-signing certificate made here.
# Then: osslsigncode verifies it, `tabula verify` passes and says it carries an Authenticode
# signature, it runs main.tcl under wine, also with VESSEL_CHECK=1 (the full check), and a
# byte changed in its payload or its runtime part makes it fail closed (and verify fail).
# `tabula sign` and `update` refuse it, and work once osslsigncode removed the signature.
# The Authenticode signature is checked by osslsigncode here and by Windows on Windows; the
# runtime and the tool only check its shape.
set -euo pipefail
runtime=${1:?usage: authenticode_test.sh RUNTIME TOOL WORK}
tool=${2:?usage: authenticode_test.sh RUNTIME TOOL WORK}
work=${3:?usage: authenticode_test.sh RUNTIME TOOL WORK}
wine=${VESSEL_WINE:-/usr/lib/wine/wine64}
export WINEDEBUG=-all
for program in osslsigncode openssl "$wine"; do
  command -v "$program" >/dev/null || {
    echo "authenticode_test: $program is missing (scripts/setup.sh cross)" >&2
    exit 1
  }
done

[[ -f $runtime ]] || {
  echo "authenticode_test: no Windows runtime at $runtime (make runtimes builds it)" >&2
  exit 1
}
runtime=$(realpath "$runtime")
tool=$(realpath "$tool")
rm -rf "$work"
mkdir -p "$work/src"
cd "$work"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cat >src/main.tcl <<'EOF'
set f [open [file join [file dirname [info script]] data.txt]]
puts "installer ran: [read $f]"
close $f
EOF
printf 'the payload of a signed installer' >src/data.txt
expected="installer ran: the payload of a signed installer"
failure="Installer payload initialization failed."

# The certificate and key that sign, and that osslsigncode verifies against.
openssl req -x509 -newkey rsa:2048 -nodes -keyout cert-key.pem -out cert.pem -days 2 \
  -subj "/CN=Vessel test code signing" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
"$tool" keygen ours >/dev/null

# Runs the installer under wine; prints its status and its output.
run() {
  local status=0 out
  out=$(env "${@:2}" "$wine" "$1" 2>&1 </dev/null) || status=$?
  printf '%s %s' "$status" "$out" | tr -d '\r'
}

# A copy of file with the byte at offset at flipped.
flipped() {
  cp "$1" "$3"
  printf "$(printf '\\%03o' $(($(od -An -tu1 -j "$2" -N1 "$1") ^ 0x55)))" |
    dd of="$3" bs=1 seek="$2" conv=notrunc status=none
}

runtimeSize=$(stat -c %s "$runtime")
for kind in unsigned ours; do
  options=()
  [[ $kind == ours ]] && options=(--sign ours --trust ours.pub)
  "$tool" wrap src -o "$kind.exe" --runtime "$runtime" "${options[@]}" >/dev/null
  osslsigncode sign -certs cert.pem -key cert-key.pem -in "$kind.exe" -out "$kind-signed.exe" \
    >/dev/null
  signedFile=$kind-signed.exe
  osslsigncode verify -CAfile cert.pem -in "$signedFile" >verify.out 2>&1 ||
    fail "$kind: osslsigncode verify: $(tail -3 verify.out)"
  keyOption=()
  [[ $kind == ours ]] && keyOption=(--key ours.pub)
  if out=$("$tool" verify "$signedFile" "${keyOption[@]}" 2>&1); then
    grep -q "carries an Authenticode signature" <<<"$out" ||
      fail "$kind: tabula verify does not say it carries an Authenticode signature: $out"
  else
    fail "$kind: tabula verify: $out"
  fi
  [[ $(run "$signedFile") == "0 $expected" ]] || fail "$kind: run: $(run "$signedFile")"
  [[ $(run "$signedFile" VESSEL_CHECK=1) == "0 $expected" ]] ||
    fail "$kind: VESSEL_CHECK=1: $(run "$signedFile" VESSEL_CHECK=1)"
  # A byte of the payload, and one of the runtime part: each fails closed.
  for at in $((runtimeSize + 200)) $((runtimeSize / 2)); do
    flipped "$signedFile" "$at" bad.exe
    result=$(run bad.exe)
    [[ $result == "1 $failure"* ]] || fail "$kind: byte $at changed, it ran: $result"
    "$tool" verify bad.exe >/dev/null 2>&1 && fail "$kind: byte $at changed, tabula verify passed"
  done
done

# sign and update refuse a file signed with Authenticode, and leave it as it was.
cp unsigned-signed.exe before.exe
for command in "sign unsigned-signed.exe ours" "update unsigned-signed.exe src"; do
  # shellcheck disable=SC2086
  if out=$("$tool" $command 2>&1); then
    fail "tabula $command changed an installer signed with Authenticode"
  else
    grep -q "osslsigncode remove-signature" <<<"$out" || fail "tabula $command: $out"
  fi
  cmp -s before.exe unsigned-signed.exe || fail "tabula $command changed the installer"
done
# Removed, the installer is ours to sign and update again; signed again with Authenticode, it
# runs.
osslsigncode remove-signature -in unsigned-signed.exe -out removed.exe >/dev/null
printf 'updated' >src/data.txt
"$tool" sign removed.exe ours >/dev/null || fail "tabula sign after remove-signature"
"$tool" update removed.exe src --sign ours >/dev/null || fail "tabula update after remove-signature"
osslsigncode sign -certs cert.pem -key cert-key.pem -in removed.exe -out again.exe >/dev/null
"$tool" verify again.exe --key ours.pub >/dev/null || fail "tabula verify after signing again"
[[ $(run again.exe) == "0 installer ran: updated" ]] || fail "signed again: $(run again.exe)"

if ((failures > 0)); then
  echo "authenticode_test: $failures failures" >&2
  exit 1
fi
echo "authenticode_test: passed"
