#!/usr/bin/env bash
# Builds PCS and runs its whole test suite: `bash tools/test.sh [preset] [phase]`.
# The preset is default, asan (AddressSanitizer with UBSan) or tsan; the phase
# is build or test to do only that half (the CI runs a suite while the next
# configuration builds), both halves by default.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
phase="${2:-all}"
case "$phase" in
  all | build | test) ;;
  *) echo "usage: $0 [default|asan|tsan] [build|test]" >&2; exit 2 ;;
esac

bash tools/install_dependencies.sh
source tools/presets.sh
if [ "$phase" != test ]; then build_preset "$preset"; fi
if [ "$phase" != build ]; then test_preset "$preset"; fi
