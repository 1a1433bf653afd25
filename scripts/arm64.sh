#!/usr/bin/env bash
# The arm64 stage: cross-builds the tree for aarch64 with Debian's cross
# compilers and :arm64 packages (build-arm64) and runs the suite under qemu
# user-mode emulation. Warnings fail the build; any test failure fails the run.
# Installs what the stage needs on first use (as root). After the tests it
# builds the arm64 Debian package and checks it (scripts/package.sh), its
# lockhost run under qemu. LOCK_JOBS overrides the number of parallel jobs
# (default: the number of processors). With --build-only it configures and
# builds build-arm64 and stops there.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
for argument in "$@"; do
    case "${argument}" in
        --build-only) build_only=1 ;;
        *) echo "usage: $0 [--build-only]" >&2; exit 2 ;;
    esac
done

folder=build-arm64
jobs="${LOCK_JOBS:-$(nproc)}"

bash scripts/install-deps.sh --arm64

# knxd-dev is not multi-arch: installing knxd-dev:arm64 would remove the amd64
# knxd-dev and knxd-tools. Its files (and libeibclient from knxd-tools) are
# unpacked into the build folder instead, which the toolchain searches as an
# extra root.
knxd_root="${PWD}/${folder}/knxd-root"
if [ ! -e "${knxd_root}/usr/include/eibclient.h" ]; then
    echo "arm64 stage: unpacking knxd-dev:arm64 and knxd-tools:arm64 into ${knxd_root}"
    debs="$(mktemp -d)"
    if id _apt >/dev/null 2>&1; then
        chown _apt "${debs}"   # apt fetches as its own user
    fi
    (cd "${debs}" && apt-get download -qq knxd-dev:arm64 knxd-tools:arm64)
    mkdir -p "${knxd_root}"
    for deb in "${debs}"/*.deb; do
        dpkg-deb -x "${deb}" "${knxd_root}"
    done
    rm -rf "${debs}"
fi

echo "== ${folder}: configure and build"
cmake -S . -B "${folder}" -G Ninja --toolchain "${PWD}/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DLOCK_WERROR=ON \
    -DLOCK_BUILD_BENCH=OFF -DLOCK_BUILD_FUZZERS=OFF -DLOCK_LINE_TABLES=ON -DLOCK_ARM64_EXTRA_ROOT="${knxd_root}" \
    -DLOCK_PACKAGE=ON >/dev/null
cmake --build "${folder}" -j"${jobs}"
if [ "${build_only}" -eq 1 ]; then
    exit 0
fi

# Programs that the tests start (lockhost, a test re-running itself) are arm64
# programs too: the kernel hands them to qemu through binfmt_misc, registered
# for the length of the stage unless the machine has it already.
binfmt=/proc/sys/fs/binfmt_misc
mounted_here=0
registered_here=0
cleanup() {
    if [ "${registered_here}" -eq 1 ]; then
        echo -1 >"${binfmt}/qemu-aarch64"
        echo "arm64 stage: removed the qemu-aarch64 binfmt_misc registration"
    fi
    if [ "${mounted_here}" -eq 1 ]; then
        umount "${binfmt}"
    fi
}
trap cleanup EXIT
if [ ! -e "${binfmt}/qemu-aarch64" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "arm64 stage: qemu-aarch64 is not registered with binfmt_misc; run as root" >&2
        exit 1
    fi
    if [ ! -e "${binfmt}/register" ]; then
        mount -t binfmt_misc binfmt_misc "${binfmt}"
        mounted_here=1
    fi
    cat /usr/lib/binfmt.d/qemu-aarch64.conf >"${binfmt}/register"
    registered_here=1
    echo "arm64 stage: registered qemu-aarch64 with binfmt_misc until the stage ends"
fi

echo "== ${folder}: tests under qemu-aarch64"
ctest --test-dir "${folder}" -j"${jobs}" --output-on-failure

# The package's lockhost finds libeibclient, which knxd-tools:arm64 would
# bring, in the unpacked copy.
bash scripts/package.sh "${folder}" "${knxd_root}/usr/lib/aarch64-linux-gnu"
