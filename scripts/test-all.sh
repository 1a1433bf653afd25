#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a plain build with
# warnings as errors, the API reference (no undocumented public member), the
# layout check, the same suite under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer, then each fuzz target for a few seconds, and last
# the arm64 cross build with its tests under qemu (scripts/arm64.sh). The plain
# build includes the benchmarks, each run once at its smallest size, and is laid
# out as the Debian package, which is built from it and checked
# (scripts/package.sh); arm64.sh does the same for arm64. Any failure, warning
# or sanitizer report fails the run.
#
# LOCK_OVERLAP_BUILDS=1 builds the next stage beside a stage's tests, at the
# lowest priority, and shows its output when the stage comes: the tests wait on
# timers and the bus more than they compute, so the build takes the processor
# time they leave idle. Off by default: on two processors the real-clock rows
# of tst_lock_t under AddressSanitizer do not yet hold beside a build.
set -euo pipefail
cd "$(dirname "$0")/.."

# The arm64 stage's packages too, before any test runs: apt may upgrade amd64
# base libraries for them, which must not happen under a running test.
bash scripts/install-deps.sh --arm64
jobs="$(nproc)"
# Most tests wait on timers and sockets rather than compute: on a small machine
# more of them run side by side than there are processors.
test_jobs=$((jobs < 4 ? 4 : jobs))
overlap="${LOCK_OVERLAP_BUILDS:-0}"

configure_build() {
    local folder="$1"; shift
    echo "== ${folder}: configure and build"
    cmake -S . -B "${folder}" -G Ninja "$@" >/dev/null
    cmake --build "${folder}" -j"$(nproc)"
}

run_tests() {
    echo "== $1: tests"
    ctest --test-dir "$1" -j"${test_jobs}" --output-on-failure
}

# build_stage NAME COMMAND...: the next stage's build. With overlapping builds
# it starts now, in the background, in a process group of its own; else it
# runs when join_stage comes, just before that stage's tests.
pending_pid=""
pending_log=""
pending_name=""
pending_command=""
build_stage() {
    pending_name="$1"; shift
    pending_command="set -euo pipefail; $(declare -f configure_build); $(printf '%q ' "$@")"
    if [ "${overlap}" = 1 ]; then
        pending_log="$(mktemp)"
        setsid -w nice -n 19 bash -c "${pending_command}" >"${pending_log}" 2>&1 &
        pending_pid=$!
    fi
}
join_stage() {
    if [ "${overlap}" != 1 ]; then
        bash -c "${pending_command}"
        return 0
    fi
    local status=0
    wait "${pending_pid}" || status=$?
    pending_pid=""
    cat "${pending_log}"
    rm -f "${pending_log}"
    pending_log=""
    if [ "${status}" -ne 0 ]; then
        echo "== ${pending_name}: the build failed (exit ${status})" >&2
        exit "${status}"
    fi
}
# A failed stage ends the run: the build beside it goes too.
stop_pending() {
    if [ -n "${pending_pid}" ]; then
        kill -- "-${pending_pid}" 2>/dev/null || true
        wait "${pending_pid}" 2>/dev/null || true
    fi
    if [ -n "${pending_log}" ]; then
        rm -f "${pending_log}"
    fi
}
trap stop_pending EXIT

# The plain stage also builds the benchmarks; its ctest runs each once at its
# smallest size (label bench), so a benchmark that no longer builds or runs fails here.
configure_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOCK_WERROR=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DLOCK_LINE_TABLES=ON -DLOCK_BUILD_BENCH=ON -DLOCK_PACKAGE=ON
build_stage asan configure_build build-asan -DCMAKE_BUILD_TYPE=Debug -DLOCK_SANITIZERS=address,undefined \
    -DLOCK_LINE_TABLES=ON
run_tests build
echo "== docs: API reference"
cmake --build build --target docs
echo "== format"
bash scripts/check-format.sh
bash scripts/package.sh build
join_stage
build_stage tsan configure_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DLOCK_SANITIZERS=thread -DLOCK_LINE_TABLES=ON
run_tests build-asan
join_stage
build_stage "fuzz and arm64" bash -c "bash scripts/fuzz.sh --build-only && bash scripts/arm64.sh --build-only"
run_tests build-tsan
join_stage
echo "== fuzz: short runs"
bash scripts/fuzz.sh "${LOCK_FUZZ_SECONDS:-3}"
echo "== arm64: cross build, tests under qemu"
bash scripts/arm64.sh
echo "== all test stages passed"
