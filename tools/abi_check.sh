#!/usr/bin/env bash
# Guards the interface that hosts link against: compares the exported interface
# of the built libpcs.so (the C functions of pcs.h, the C++ entries and classes
# of pcs_client.h, and every record they reach) with the baseline kept in
# abi/libpcs.abi, and fails on any difference.
#
#   bash tools/abi_check.sh [--update] [build-dir]     (build-dir: build/default)
#
# Any difference fails: abidiff marks only removed functions and variables as
# incompatible (status 8), while a changed parameter, record or class layout,
# which breaks every host built against the baseline, is a change of status 4
# like an added function. If a difference is meant (a function added, say),
# `--update` rewrites the baseline, which is then committed on its own.
# The description is read from the debug information of the default build and
# counts only the types of the public headers and what they reach, without
# source positions, so that edits elsewhere leave it as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

update=0
if [ "${1:-}" = "--update" ]; then
  update=1
  shift
fi
build="${1:-build/default}"
library="$build/pcs/libpcs.so"
baseline=abi/libpcs.abi

for tool in abidw abidiff; do
  if ! command -v "$tool" >/dev/null; then
    echo "error: $tool is missing (bash tools/install_dependencies.sh installs it)" >&2
    exit 2
  fi
done
if [ ! -f "$library" ]; then
  echo "error: $library is not built (cmake --preset default && cmake --build build/default)" >&2
  exit 2
fi

describe() {
  abidw --headers-dir include/pcs --drop-private-types --exported-interfaces-only \
    --no-corpus-path --no-comp-dir-path --no-elf-needed --no-show-locs --short-locs \
    --no-parameter-names \
    --out-file "$1" "$library"
}

if [ "$update" = 1 ]; then
  mkdir -p "$(dirname "$baseline")"
  describe "$baseline"
  echo "wrote $baseline from $library"
  exit 0
fi

current="$(mktemp --suffix=.abi)"
trap 'rm -f "$current"' EXIT
describe "$current"

# abidiff's status is a bit set: 4 the interface changed, 8 a function or
# variable went; 1 and 2 are its own errors.
status=0
abidiff --no-show-locs "$baseline" "$current" || status=$?
if [ "$status" -eq 0 ]; then
  echo "libpcs.so's interface matches $baseline"
  exit 0
fi
if [ $((status & 3)) -ne 0 ]; then
  echo "error: abidiff could not compare (status $status)" >&2
elif [ $((status & 8)) -ne 0 ]; then
  echo "error: libpcs.so lost part of the interface in $baseline (above):" \
    "hosts built against it no longer load" >&2
else
  echo "error: libpcs.so's interface differs from $baseline (above). A changed" \
    "function, record or class breaks hosts built against it; if the change is" \
    "meant and keeps them working (an added function), run" \
    "'bash tools/abi_check.sh --update' and commit the baseline on its own" >&2
fi
exit 1
