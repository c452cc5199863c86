#!/usr/bin/env bash
# Cross-builds PCS for Windows with mingw-w64, runs its whole test suite
# under Wine and checks the installed package with a host project:
# `bash tools/test_windows.sh [x86|x64|both] [build|test]` (both bitnesses and
# both halves by default; the CI runs one suite while the next configuration
# builds). Installs what it needs (the i386 architecture, Wine, the cross
# compilers); to test, starts Wine's prefix (build/wine-prefix) once and keeps
# one wineserver up for all the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
which="${1:-both}"
phase="${2:-all}"
case "$which" in
  x86) presets=(windows-x86) ;;
  x64) presets=(windows-x64) ;;
  both) presets=(windows-x86 windows-x64) ;;
  *) echo "usage: $0 [x86|x64|both] [build|test]" >&2; exit 2 ;;
esac
case "$phase" in
  all | build | test) ;;
  *) echo "usage: $0 [x86|x64|both] [build|test]" >&2; exit 2 ;;
esac

packages=(wine32:i386 wine64 g++-mingw-w64-i686 g++-mingw-w64-x86-64)
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
bash tools/install_dependencies.sh
source tools/presets.sh
if [ "$phase" = build ]; then
  for preset in "${presets[@]}"; do build_preset "$preset"; done
  exit 0
fi

export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
# A prefix of the project's own, which nothing else on the machine shares.
export WINEPREFIX="${WINEPREFIX:-$PWD/build/wine-prefix}"
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init
# One server for every test process, instead of one started and stopped per
# test; a server of the prefix that is up already is used as it is.
wineserver -p || true
# Wine's own services start with the first program run and keep its standard
# output and error open for as long as they live, which would hold up whoever
# reads them (CTest listing a test program's tests). Start them here instead.
wineboot </dev/null >/dev/null 2>&1
trap 'wineserver -k || true' EXIT

for preset in "${presets[@]}"; do
  if [ "$phase" != test ]; then build_preset "$preset"; fi
  test_preset "$preset"
  # The installed DLL, header and import library, used by a host project.
  bash tools/install_check.sh "$preset"
done
