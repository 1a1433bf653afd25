#!/usr/bin/env bash
# Draws the example installation's lock graph again for the docs: writes what
# `lockhost graph` prints to docs/lock-graph.dot and renders it with Graphviz
# to docs/lock-graph.png. The docs test compares the .dot with lockhost's
# output, so run this after a change to the graph or to the example.
# Usage: scripts/lock-graph.sh [LOCKHOST]   (default: build/bin/lockhost)
set -euo pipefail
cd "$(dirname "$0")/.."

lockhost="${1:-build/bin/lockhost}"
if [ ! -x "${lockhost}" ]; then
    echo "lock-graph: no lockhost at ${lockhost}; build it (cmake --build build --target lockhost) or name it" >&2
    exit 2
fi
if ! command -v dot >/dev/null 2>&1; then
    echo "lock-graph: dot is missing (Debian package graphviz; scripts/install-deps.sh installs it)" >&2
    exit 2
fi

dot_file=docs/lock-graph.dot
png_file=docs/lock-graph.png
scratch="$(mktemp -d)"
trap 'rm -rf "${scratch}"' EXIT
"${lockhost}" graph --installation examples/installation.json >"${scratch}/graph.dot"
dot -Tpng "${scratch}/graph.dot" -o "${scratch}/graph.png"
mv "${scratch}/graph.dot" "${dot_file}"
mv "${scratch}/graph.png" "${png_file}"
echo "lock-graph: wrote ${dot_file} and ${png_file}"
