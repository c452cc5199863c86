#!/usr/bin/env bash
# The system calls of one small exchange on loopback, connect and close
# included: PCS's (ConnectWithTimeout, Exchange, the connection's close) and
# the floor client's (blocking connect, one send, receives, close).
#   bash bench/wire/exchange_calls.sh [build dir, default build/default] [exchanges, default 300]
# How they are counted: the reference peer of slow_link_bench runs in a process
# of its own; `strace -f -c` runs the client for N exchanges and again for 0,
# and each system call's count is (calls with N - calls with 0) / N, so the
# start-up and end of the process fall out.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
count="${2:-300}"
bin="$build/bench/slow_link_bench"

if ! command -v strace >/dev/null; then
  echo "exchange_calls: strace is missing (apt-get install strace); no figures" >&2
  exit 1
fi
cmake --build "$build" --target slow_link_bench >/dev/null

scratch="$(mktemp -d)"
peer=""
cleanup() {
  if [ -n "$peer" ]; then kill "$peer" 2>/dev/null || true; wait "$peer" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$bin" --serve=127.0.0.1:0 >"$scratch/port" &
peer=$!
for _ in $(seq 50); do [ -s "$scratch/port" ] && break; sleep 0.1; done
port="$(head -1 "$scratch/port")"
[ -n "$port" ] || { echo "exchange_calls: the peer did not start" >&2; exit 1; }

# Prints "calls name" per system call of one strace summary, and "calls total".
calls() {
  awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { print $4, $NF } $NF == "total" { print $4, "total" }' "$1"
}

for subject in pcs floor; do
  for n in 0 "$count"; do
    strace -f -c -o "$scratch/$subject.$n" \
      "$bin" --peer=127.0.0.1:"$port" --run="$subject" --count="$n"
  done
  echo "== $subject: system calls per exchange, over $count exchanges"
  join -1 2 -2 2 -a 1 -e 0 -o 0,1.1,2.1 \
      <(calls "$scratch/$subject.$count" | sort -k2) <(calls "$scratch/$subject.0" | sort -k2) |
    awk -v n="$count" '{ d = ($2 - $3) / n; if (d >= 0.01) printf "%8.2f %s\n", d, $1 }' |
    sort -k2 | awk '$2 == "total" { total = $0; next } { print } END { print total }'
done
