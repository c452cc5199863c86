#!/usr/bin/env bash
# The system calls of one end-to-end request at 1 in flight, for each client
# of end_to_end_bench: PCS (submit to final record, its threads included),
# libcurl easy on a thread per request, libcurl multi on its event thread, and
# the raw-socket floor.
#   bash bench/client/end_to_end_calls.sh [build dir, default build/default] [requests, default 300]
# How they are counted: the benchmark's server runs in a process of its own,
# outside strace; `strace -f -c` runs each client for N requests and again for
# 0, and each system call's count is (calls with N - calls with 0) / N, so the
# start-up and end of the process fall out.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
count="${2:-300}"
bin="$build/bench/end_to_end_bench"

if ! command -v strace >/dev/null; then
  echo "end_to_end_calls: strace is missing (apt-get install strace); no figures" >&2
  exit 1
fi
cmake --build "$build" --target end_to_end_bench >/dev/null

scratch="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$bin" --serve=2 >"$scratch/port" &
server=$!
for _ in $(seq 50); do [ -s "$scratch/port" ] && break; sleep 0.1; done
port="$(head -1 "$scratch/port")"
[ -n "$port" ] || { echo "end_to_end_calls: the server did not start" >&2; exit 1; }

# Prints "calls name" per system call of one strace summary, and "calls total".
calls() {
  awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { print $4, $NF } $NF == "total" { print $4, "total" }' "$1"
}

for subject in pcs multi easy raw; do
  for n in 0 "$count"; do
    strace -f -c -o "$scratch/$subject.$n" \
      "$bin" --peer="$port" --run="$subject" --count="$n"
  done
  echo "== $subject: system calls per request, over $count requests"
  join -1 2 -2 2 -a 1 -e 0 -o 0,1.1,2.1 \
      <(calls "$scratch/$subject.$count" | sort -k2) <(calls "$scratch/$subject.0" | sort -k2) |
    awk -v n="$count" '{ d = ($2 - $3) / n; if (d >= 0.01) printf "%8.2f %s\n", d, $1 }' |
    sort -k2 | awk '$2 == "total" { total = $0; next } { print } END { print total }'
done
