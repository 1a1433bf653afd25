#!/usr/bin/env bash
# Installs what is missing, builds, and runs lockhost on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target lockhost
exec build/bin/lockhost --installation examples/installation.json --script examples/demo.script "$@"
