#!/usr/bin/env bash
# Installs the default build into a scratch prefix and builds a host project
# against it with find_package(pcs) and with pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install build/default --prefix "$prefix" >/dev/null
test -f "$prefix/include/pcs/pcs_client.h"
ls "$prefix"/lib*/libpcs.so* >/dev/null
# The dial-up companion lies beside the module, where the module looks first.
ls "$prefix"/lib*/libpcsras.so >/dev/null
cmake -S tests/install -B "$prefix/check" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/check" >/dev/null
PKG_CONFIG_PATH="$(echo "$prefix"/lib*/pkgconfig)" pkg-config --cflags --libs pcs | grep -q -- '-lpcs'
echo "install check passed"
