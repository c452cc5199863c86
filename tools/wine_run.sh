#!/usr/bin/env bash
# Runs one cross-built Windows program under Wine, as CTest's emulator for the
# Windows builds: `tools/wine_run.sh program.exe [arguments]`. Wine keeps quiet
# and opens no window; the program's CR LF line ends become LF, which CTest's
# test discovery expects. The exit code is the program's.
set -o pipefail
export WINEDEBUG="${WINEDEBUG:--all}"
# The project's own prefix unless one is given (see tools/test_windows.sh).
export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$0")/.." && pwd)/build/wine-prefix}"
unset DISPLAY WAYLAND_DISPLAY
wine "$@" | tr -d '\r'
