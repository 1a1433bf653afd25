#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a plain build with
# warnings as errors, the API reference (no undocumented public member), the
# layout check, the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer, then each fuzz target for a few seconds, and last
# the arm64 cross build with its tests under qemu (scripts/arm64.sh). The plain
# build includes the benchmarks, each run once at its smallest size. Any
# failure, warning or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs="$(nproc)"
# Most tests wait on timers and sockets rather than compute: on a small machine
# more of them run side by side than there are processors.
test_jobs=$((jobs < 4 ? 4 : jobs))

run_suite() {
    local folder="$1"; shift
    echo "== ${folder}: configure and build"
    cmake -S . -B "${folder}" -G Ninja "$@" >/dev/null
    cmake --build "${folder}" -j"${jobs}"
    echo "== ${folder}: tests"
    ctest --test-dir "${folder}" -j"${test_jobs}" --output-on-failure
}

# The plain stage also builds the benchmarks; its ctest runs each once at its
# smallest size (label bench), so a benchmark that no longer builds or runs fails here.
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOCK_WERROR=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DLOCK_LINE_TABLES=ON -DLOCK_BUILD_BENCH=ON
echo "== docs: API reference"
cmake --build build --target docs
echo "== format"
bash scripts/check-format.sh
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DLOCK_SANITIZERS=address,undefined -DLOCK_LINE_TABLES=ON
run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DLOCK_SANITIZERS=thread -DLOCK_LINE_TABLES=ON
echo "== fuzz: short runs"
bash scripts/fuzz.sh "${LOCK_FUZZ_SECONDS:-3}"
echo "== arm64: cross build, tests under qemu"
bash scripts/arm64.sh
echo "== all test stages passed"
