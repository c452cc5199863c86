#!/usr/bin/env bash
# Installs the default build into a scratch prefix, runs the installed tools,
# builds a host program against it with find_package(pcs) and checks
# pkg-config, then runs the host against the installed pcs-server on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT
cmake --install build/default --prefix "$prefix" >/dev/null
test -f "$prefix/include/pcs/pcs_client.h"
ls "$prefix"/lib*/libpcs.so* >/dev/null
# The dial-up companion lies beside the module, where the module looks first.
ls "$prefix"/lib*/libpcsras.so >/dev/null
# The tools come along and run from where they were put.
"$prefix/bin/pcs-send" --version | grep -q '^pcs-send '
"$prefix/bin/pcs-server" --version | grep -q '^pcs-server '
cmake -S tests/install -B "$prefix/check" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/check" >/dev/null
PKG_CONFIG_PATH="$(echo "$prefix"/lib*/pkgconfig)" pkg-config --cflags --libs pcs | grep -q -- '-lpcs'

# The installed host, found by the installed library alone, sends to the
# installed reference server.
"$prefix/bin/pcs-server" --port 0 >"$prefix/server.out" &
server=$!
for _ in $(seq 100); do
  grep -q "listening on" "$prefix/server.out" 2>/dev/null && break
  sleep 0.1
done
port="$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$prefix/server.out")"
test -n "$port"
LD_LIBRARY_PATH="$(echo "$prefix"/lib*)" "$prefix/check/host_check" 127.0.0.1 "$port" | grep -qx hello
echo "install check passed"
