#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz), replays every committed
# regression input, then fuzzes each target for SECONDS (default 60) from its
# seed corpus. Any crash, hang (over 10 s for one input), leak or sanitizer
# report fails the run; the input that caused it lands in build-fuzz/artifacts/.
# With --build-only it configures and builds the targets and stops there.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
if [ "${1:-}" = "--build-only" ]; then
    build_only=1
    shift
fi
seconds="${1:-60}"
jobs="$(nproc)"
[ "${jobs}" -gt 6 ] && jobs=6
folder=build-fuzz
targets=(fuzz_json_parsers fuzz_jsonpath fuzz_read_from_file fuzz_installation_loader fuzz_command_parser
    fuzz_group_address fuzz_datapoint_decoder fuzz_ets_export)

cmake -S . -B "${folder}" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLOCK_BUILD_FUZZERS=ON -DLOCK_SANITIZERS=address,undefined -DLOCK_LINE_TABLES=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "${folder}" -j"${jobs}" --target "${targets[@]}"
if [ "${build_only}" -eq 1 ]; then
    exit 0
fi

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=${PWD}/tests/lsan.supp:print_suppressions=0"
mkdir -p "${folder}/artifacts"
for target in "${targets[@]}"; do
    binary="${folder}/bin/${target}"
    regressions="fuzz/regressions/${target}"
    if compgen -G "${regressions}/*" >/dev/null; then
        echo "== ${target}: regression inputs"
        "${binary}" -timeout=10 "${regressions}"/* >"${folder}/artifacts/${target}.replay.log" 2>&1 \
            || { cat "${folder}/artifacts/${target}.replay.log"; exit 1; }
    fi
    echo "== ${target}: ${seconds} s"
    work="$(mktemp -d)"
    if ! "${binary}" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
            -artifact_prefix="${folder}/artifacts/${target}-" -print_final_stats=1 \
            "${work}" "fuzz/corpus/${target}" >"${folder}/artifacts/${target}.log" 2>&1; then
        tail -n 60 "${folder}/artifacts/${target}.log"
        rm -rf "${work}"
        exit 1
    fi
    grep -h "stat::number_of_executed_units" "${folder}/artifacts/${target}.log" || true
    rm -rf "${work}"
done
echo "== fuzz: every target passed"
