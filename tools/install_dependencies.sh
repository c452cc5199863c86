#!/usr/bin/env bash
# Installs from Debian's packages what building and testing PCS needs, when it
# is missing. Safe to run again.
set -euo pipefail

packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev clang
          libclang-rt-14-dev clang-format libcurl4-openssl-dev libboost-dev libcli11-dev squid
          llvm openssl python3 python3-pytest libssl-dev libproxy-dev abigail-tools)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
