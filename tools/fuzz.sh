#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) and runs
# each for a bounded time: `bash tools/fuzz.sh [seconds per target]`.
# Target fuzz/<folder>/<name>_fuzz.cpp starts from the seeds in
# fuzz/<folder>/<name>_corpus/; new inputs go to a scratch folder, crashers
# to build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

bash tools/install_dependencies.sh
cmake --preset fuzz >/dev/null
# The targets alone: the tools and the module that a fuzz build would also
# make are never run here.
targets=()
for source in fuzz/*/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --build --preset fuzz -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"

mkdir -p build/fuzz/artifacts
status=0
for source in fuzz/*/*_fuzz.cpp; do
  name="$(basename "$source" .cpp)"
  seeds="${source%.cpp}_corpus"
  scratch="$(mktemp -d)"
  echo "-- $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "build/fuzz/fuzz/$name" -max_total_time="$seconds" \
      -artifact_prefix=build/fuzz/artifacts/ -print_final_stats=1 "$scratch" \
      $( [ -d "$seeds" ] && echo "$seeds" ) 2>&1 | tail -20; then
    status=1
  fi
  rm -rf "$scratch"
done
exit $status
