#!/usr/bin/env bash
# Builds the lockhost Debian package from a build folder configured with
# -DLOCK_PACKAGE=ON and built (the plain stage's build, or build-arm64), then
# checks it with packaging/check-package.sh without installing it.
#   package.sh [FOLDER [LIBRARY_PATH]]   (default folder: build)
# LIBRARY_PATH goes to the check: the libraries the package depends on that
# this machine lacks for the package's architecture.
set -euo pipefail
cd "$(dirname "$0")/.."

folder="${1:-build}"
if ! grep -q '^LOCK_PACKAGE:BOOL=ON$' "${folder}/CMakeCache.txt" 2>/dev/null; then
    echo "package.sh: ${folder} is not configured with -DLOCK_PACKAGE=ON" >&2
    exit 2
fi
echo "== package: cpack in ${folder}"
rm -rf "${folder}/package"
cpack --config "${folder}/CPackConfig.cmake" >"${folder}/cpack.log" 2>&1 || {
    cat "${folder}/cpack.log" >&2
    exit 1
}
debs=("${folder}"/package/lockhost_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "package.sh: cpack wrote no single lockhost_*.deb into ${folder}/package" >&2
    cat "${folder}/cpack.log" >&2
    exit 1
fi
bash packaging/check-package.sh "${debs[0]}" "${2:-}"
