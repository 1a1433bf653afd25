#!/usr/bin/env bash
# Installs what is missing, builds, and runs lockhost on the bundled example.
# Standard output carries lockhost's output only, so that
# "run-example.sh --json | jq" works: the set-up speaks on standard error and
# the build writes to a log in the build folder, shown only when it fails.
# LOCK_EXAMPLE_BUILD_DIR names the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${LOCK_EXAMPLE_BUILD_DIR:-build}"
log="${build}/run-example.log"

bash scripts/install-deps.sh >&2
mkdir -p "${build}"
echo "run-example: building lockhost in ${build} (log: ${log})" >&2
status=0
{
    cmake -S . -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        cmake --build "${build}" -j"$(nproc)" --target lockhost
} >"${log}" 2>&1 || status=$?
if [ "${status}" -ne 0 ]; then
    echo "run-example: the build failed (exit ${status}); the end of ${log}:" >&2
    tail -n 40 "${log}" >&2
    exit "${status}"
fi
exec "${build}/bin/lockhost" --installation examples/installation.json --script examples/demo.script "$@"
