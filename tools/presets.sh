# Builds and tests one preset, sourced by tools/test.sh and
# tools/test_windows.sh: build_preset and test_preset each log to
# build/<preset>-build.log or build/<preset>-test.log and say how long they
# took; test_preset fails when a test skipped itself.
#
# Compiling keeps a core busy, so one compiler runs per core. Most tests spend
# their time waiting (on sockets, on timers such as a connect's limit, on the
# library's threads), so at least eight run at once even on a small machine.
# Either number is taken from the environment when set there.
cores="$(nproc)"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$((cores > 8 ? cores : 8))}"
mkdir -p build

build_preset() {
  local preset="$1" start=$SECONDS status=0
  { cmake --preset "$preset" && cmake --build --preset "$preset"; } 2>&1 |
    tee "build/${preset}-build.log" || status=$?
  echo "$preset: built in $((SECONDS - start)) s"
  return "$status"
}

test_preset() {
  local preset="$1" start=$SECONDS log="build/${1}-test.log" status=0
  ctest --preset "$preset" 2>&1 | tee "$log" || status=$?
  echo "$preset: tested in $((SECONDS - start)) s"
  [ "$status" -eq 0 ] || return "$status"
  # A test that skipped itself is a test that did not run: fail loudly.
  if grep -E '\*\*\*Skipped|\[  SKIPPED \]' "$log"; then
    echo "error: tests were skipped" >&2
    return 1
  fi
}
