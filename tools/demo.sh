#!/usr/bin/env bash
# The library's main job on a fresh machine: installs what is missing from
# Debian's packages, builds the tools, and runs `pcs-send --demo`, which starts
# a reference PCS server inside its own process and sends it "hello" through
# the library. Arguments go to pcs-send: `bash tools/demo.sh Slow 200000`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install_dependencies.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default >/dev/null
cmake --build --preset default --target pcs-send pcs-server
exec build/default/bin/pcs-send --demo "$@"
