#!/usr/bin/env bash
# Installs a build into a scratch prefix, runs the installed tools, builds a
# host program against it with find_package(pcs) (and checks pkg-config),
# then runs the host against the installed pcs-server on loopback:
# `bash tools/install_check.sh [default|windows-x86|windows-x64]`. The
# Windows builds' programs run under Wine (see tools/test_windows.sh, which
# builds them and starts Wine's prefix).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
prefix="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    # Under Wine the server is a process of its own, apart from the one
    # started here; it is found by the scratch prefix in its path.
    pkill -f "$(basename "$prefix").*pcs-server" 2>/dev/null || true
  fi
  rm -rf "$prefix"
}
trap cleanup EXIT
cmake --install "build/$preset" --prefix "$prefix" >/dev/null

# Waits for the server started in the background to say where it listens,
# and prints its port.
server_port() {
  for _ in $(seq 200); do
    grep -q "listening on" "$prefix/server.out" 2>/dev/null && break
    sleep 0.1
  done
  sed -n 's/.*listening on .*:\([0-9]*\)\r*$/\1/p' "$prefix/server.out"
}

case "$preset" in
  windows-x86 | windows-x64)
    run=(tools/wine_run.sh)
    test -f "$prefix/include/pcs/pcs_client.h"
    # The module, its dial-up companion beside it, the import library.
    test -f "$prefix/bin/pcsclient.dll"
    test -f "$prefix/bin/pcs.dll"
    test -f "$prefix/lib/libpcsclient.dll.a"
    "${run[@]}" "$prefix/bin/pcs-send.exe" --version | grep -q '^pcs-send '
    "${run[@]}" "$prefix/bin/pcs-server.exe" --version | grep -q '^pcs-server '
    toolchain="$PWD/cmake/toolchains/${preset}.cmake"
    # The host carries its own C++ run time, as the library does, and finds
    # the library beside itself; a 32-bit host shares the unwinder that the
    # library installs beside itself, so that exceptions cross between them.
    link=-static
    if [ "$preset" = windows-x86 ]; then
      test -f "$prefix/bin/libgcc_s_dw2-1.dll"
      test -f "$prefix/bin/libwinpthread-1.dll"
      link="-static-libstdc++ -shared-libgcc"
    fi
    cmake -S tests/install -B "$prefix/check" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -Dpcs_DIR="$prefix/lib/cmake/pcs" -DCMAKE_EXE_LINKER_FLAGS="$link" >/dev/null
    cmake --build "$prefix/check" >/dev/null
    cp "$prefix/check/host_check.exe" "$prefix/bin/"
    # Straight from Wine, so that its line comes out as it is written.
    WINEDEBUG=-all wine "$prefix/bin/pcs-server.exe" --port 0 >"$prefix/server.out" 2>&1 &
    server=$!
    port="$(server_port)"
    test -n "$port"
    test "$("${run[@]}" "$prefix/bin/host_check.exe" 127.0.0.1 "$port")" = "$(printf 'hello\nhello')"
    # The C host links the MSVC-format import library alone, and runs beside
    # the installed DLLs against a reference server and a listener that never
    # accepts, both on this side of Wine.
    test -f "$prefix/lib/pcsclient.lib"
    grep -qx '    pcs_submit @[0-9]*' "$prefix/lib/pcsclient.def"
    cc="$([ "$preset" = windows-x86 ] && echo i686 || echo x86_64)-w64-mingw32-gcc"
    "$cc" -std=c11 -Wall -Wextra -pedantic -Werror -I"$prefix/include" tests/install/c_host.c \
      "$prefix/lib/pcsclient.lib" -o "$prefix/bin/c_host.exe"
    build/default/bin/pcs-server --port 0 --slow-pause 1000 >"$prefix/server.out" 2>&1 &
    native=$!
    port="$(server_port)"
    python3 tools/stalling_listener.py 300 >"$prefix/stall.out" &
    stall=$!
    for _ in $(seq 100); do [ -s "$prefix/stall.out" ] && break; sleep 0.1; done
    "${run[@]}" "$prefix/bin/c_host.exe" "$port" "$(cat "$prefix/stall.out")" | grep -q '^c host passed$'
    kill "$native" "$stall" 2>/dev/null || true
    echo "install check passed ($preset)"
    exit 0
    ;;
  default) ;;
  *) echo "usage: $0 [default|windows-x86|windows-x64]" >&2; exit 2 ;;
esac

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
port="$(server_port)"
test -n "$port"
test "$(LD_LIBRARY_PATH="$(echo "$prefix"/lib*)" "$prefix/check/host_check" 127.0.0.1 "$port")" = \
  "$(printf 'hello\nhello')"

# The C host, built once more by pkg-config alone, against a server whose Slow
# service stalls longer than a byte may take, a listener that never accepts,
# and a squid that asks for Basic credentials.
libdir="$(echo "$prefix"/lib*)"
cc -std=c11 -Wall -Wextra -pedantic -Werror tests/install/c_host.c -o "$prefix/c_host" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --define-variable=prefix="$prefix" --cflags --libs pcs)
kill "$server" && wait "$server" 2>/dev/null || true
"$prefix/bin/pcs-server" --port 0 --slow-pause 1000 >"$prefix/server.out" &
server=$!
port="$(server_port)"
python3 tools/stalling_listener.py 300 >"$prefix/stall.out" &
stall=$!
for _ in $(seq 100); do [ -s "$prefix/stall.out" ] && break; sleep 0.1; done
for host in "$prefix/check/c_host" "$prefix/c_host"; do
  LD_LIBRARY_PATH="$libdir" "$host" "$port" "$(cat "$prefix/stall.out")" | grep -q '^c host passed$'
done
kill "$stall" 2>/dev/null || true

squid_dir="$prefix/squid"
mkdir -p "$squid_dir" && chmod 755 "$prefix" "$squid_dir"
proxy_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
printf 'aladdin:%s\n' "$(openssl passwd -5 'open sesame')" >"$squid_dir/passwd"
cat >"$squid_dir/squid.conf" <<CONF
http_port 127.0.0.1:$proxy_port
pid_filename $squid_dir/squid.pid
cache_log $squid_dir/cache.log
access_log none
cache deny all
shutdown_lifetime 1 seconds
auth_param basic program /usr/lib/squid/basic_ncsa_auth $squid_dir/passwd
acl authenticated proxy_auth REQUIRED
acl to_loopback dst 127.0.0.0/8
http_access deny !to_loopback
http_access allow authenticated
http_access deny all
CONF
chmod 644 "$squid_dir/passwd" "$squid_dir/squid.conf"
[ "$(id -u)" -ne 0 ] || chown proxy "$squid_dir"
squid -N -f "$squid_dir/squid.conf" &
squid_pid=$!
for _ in $(seq 300); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $proxy_port), 1)" 2>/dev/null && break
  sleep 0.1
done
proxied=0
LD_LIBRARY_PATH="$libdir" "$prefix/c_host" "$port" 0 "$proxy_port" | grep -q '^c host passed (proxy)$' ||
  proxied=1
squid -f "$squid_dir/squid.conf" -k shutdown 2>/dev/null || kill "$squid_pid" 2>/dev/null || true
wait "$squid_pid" 2>/dev/null || true
test "$proxied" = 0
echo "install check passed"
