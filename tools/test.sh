#!/usr/bin/env bash
# Builds PCS and runs its whole test suite: `bash tools/test.sh [preset]`.
# The preset is default, asan (AddressSanitizer with UBSan) or tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

bash tools/install_dependencies.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

log="build/${preset}-test.log"
mkdir -p build
cmake --workflow --preset "$preset" 2>&1 | tee "$log"
# A test that skipped itself is a test that did not run: fail loudly.
if grep -E '\*\*\*Skipped|\[  SKIPPED \]' "$log"; then
  echo "error: tests were skipped" >&2
  exit 1
fi
