#!/usr/bin/env bash
# Runs one cross-built Windows program under Wine, as CTest's emulator for the
# Windows builds: `tools/wine_run.sh [--terminal] program.exe [arguments]`.
# Wine keeps quiet and opens no window; the program's CR LF line ends become
# LF, which CTest's test discovery expects. The exit code is the program's.
#
# With --terminal the program's console takes its input from a terminal of its
# own (a pseudo-terminal made by script), as when a person starts it at one;
# its standard output and error go through a file, apart from the terminal.
set -o pipefail
export WINEDEBUG="${WINEDEBUG:--all}"
# The project's own prefix unless one is given (see tools/test_windows.sh).
export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$0")/.." && pwd)/build/wine-prefix}"
unset DISPLAY WAYLAND_DISPLAY
if [ "${1:-}" = "--terminal" ]; then
  shift
  output="$(mktemp)"
  trap 'rm -f "$output"' EXIT
  script -qec "$(printf '%q ' wine "$@")>$(printf '%q' "$output") 2>&1" /dev/null \
    </dev/null >/dev/null
  status=$?
  tr -d '\r' <"$output"
  exit "$status"
fi
wine "$@" | tr -d '\r'
