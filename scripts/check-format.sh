#!/usr/bin/env bash
# Fails when a tracked C++ source or header is not laid out as .clang-format
# says. Formats nothing: run "clang-format -i FILE" to fix what it names.
set -euo pipefail
cd "$(dirname "$0")/.."

# Tracked files only, so build folders never count; fuzz corpora hold inputs, not code.
mapfile -t files < <(git ls-files -- '*.h' '*.cpp' | grep -Ev '(^|/)(corpus|regressions)/' || true)
if [ ${#files[@]} -eq 0 ]; then
    echo "check-format: no sources found" >&2
    exit 1
fi
clang-format --version
clang-format --dry-run --Werror "${files[@]}"
echo "check-format: ${#files[@]} files formatted"
