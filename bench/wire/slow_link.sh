#!/usr/bin/env bash
# Connect and exchange times of PCS against floor clients over a link with
# real latency, for round trips of 20 ms and 100 ms, over IPv4 and over IPv6:
#   bash bench/wire/slow_link.sh [build dir, default build/default] [benchmark flags]
# The link joins two network namespaces made here for the run: the client
# side's tap device belongs to a vde_switch, the peer side's to a wirefilter
# plugged into that switch, which delays every frame by half the round trip in
# each direction (the kernel has no netem). slow_link_bench plays the reference
# peer in one namespace and runs the benchmarks in the other; see its header.
# Needs root and vde2 (apt-get install vde2); without either it says so and
# exits without figures. The namespaces, their processes and the scratch
# folder are removed on every exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
shift || true
bin="$(pwd)/$build/bench/slow_link_bench"

if [ "$(id -u)" -ne 0 ]; then
  echo "slow_link: needs root to make network namespaces; no figures" >&2
  exit 1
fi
for tool in vde_switch wirefilter; do
  if ! command -v "$tool" >/dev/null; then
    echo "slow_link: $tool is missing (apt-get install vde2); no figures" >&2
    exit 1
  fi
done
if [ ! -c /dev/net/tun ]; then
  echo "slow_link: no /dev/net/tun for the tap devices; no figures" >&2
  exit 1
fi
cmake --build "$build" --target slow_link_bench >/dev/null

# The names carry this shell's id, so that runs side by side do not meet.
client="pcs-slow-client-$$"
peer="pcs-slow-peer-$$"
client_address=10.251.0.1
peer_address=10.251.0.2
# Unique local IPv6 addresses, which exist only on the link of the run.
client_address6=fd51:2510::1
peer_address6=fd51:2510::2
port=18080
scratch="$(mktemp -d)"

# Stops every process left in a namespace of ours (only ours run there), then
# removes the namespace.
remove_namespace() {
  local ns="$1"
  ip netns list | grep -qw "$ns" || return 0
  local pids
  pids="$(ip netns pids "$ns" 2>/dev/null || true)"
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null || true
    for _ in $(seq 50); do
      [ -z "$(ip netns pids "$ns" 2>/dev/null || true)" ] && break
      sleep 0.1
    done
    pids="$(ip netns pids "$ns" 2>/dev/null || true)"
    # shellcheck disable=SC2086
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
  fi
  ip netns delete "$ns" 2>/dev/null || true
}

cleanup() {
  remove_namespace "$client"
  remove_namespace "$peer"
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Builds the link with `half` ms each way and starts the peer behind it.
make_link() {
  local half="$1"
  ip netns add "$client"
  ip netns add "$peer"
  ip -n "$client" link set lo up
  ip -n "$peer" link set lo up
  ip netns exec "$client" vde_switch --daemon --hub --tap tap0 --sock "$scratch/switch" \
    --pidfile "$scratch/switch.pid" </dev/null >"$scratch/switch.log" 2>&1
  ip netns exec "$peer" wirefilter --daemon --pidfile "$scratch/wirefilter.pid" \
    -v "$scratch/switch:tap://tap0" -d "$half" </dev/null >"$scratch/wirefilter.log" 2>&1
  for _ in $(seq 50); do
    ip -n "$peer" link show tap0 >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip -n "$client" addr add "$client_address/24" dev tap0
  ip -n "$peer" addr add "$peer_address/24" dev tap0
  # Without the duplicate address detection, which would hold the addresses
  # back for a while on a link that only these two share.
  ip -n "$client" addr add "$client_address6/64" dev tap0 nodad
  ip -n "$peer" addr add "$peer_address6/64" dev tap0 nodad
  ip -n "$client" link set tap0 up
  ip -n "$peer" link set tap0 up
  ip netns exec "$peer" "$bin" --serve="$peer_address:$port" >"$scratch/peer.log" 2>&1 &
  ip netns exec "$peer" "$bin" --serve="[$peer_address6]:$port" >"$scratch/peer6.log" 2>&1 &
  # Each peer is up once the link carries a connect to it.
  local address
  for address in "$peer_address" "$peer_address6"; do
    for _ in $(seq 100); do
      if ip netns exec "$client" timeout 2 bash -c "exec 3<>/dev/tcp/$address/$port" \
          2>/dev/null; then
        continue 2
      fi
      sleep 0.1
    done
    echo "slow_link: the peer at $address cannot be reached across the link" >&2
    cat "$scratch"/*.log >&2
    return 1
  done
}

for rtt in 20 100; do
  make_link $((rtt / 2))
  for peer_at in "$peer_address" "[$peer_address6]"; do
    echo "== round trip $rtt ms ($((rtt / 2)) ms each way), peer at $peer_at"
    # Waited for in the background, so that a signal ends the run at once.
    ip netns exec "$client" "$bin" --peer="$peer_at:$port" "$@" &
    wait $!
  done
  remove_namespace "$client"
  remove_namespace "$peer"
done
