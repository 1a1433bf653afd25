#!/bin/sh
# run.sh PROGRAM [ARGUMENT...]: runs a test that mounts file systems of its own
# (a small tmpfs, to fill it) in user, mount and network namespaces of its own:
# root there may mount, the mounts end with the test, and a service it starts
# binds only a loopback interface nobody else sees.
#
# Where the namespaces cannot be made the test is skipped and this says why, in
# a line that the test's SKIP_REGULAR_EXPRESSION matches; with CI=true in the
# environment it fails instead. LOCK_TEST_NO_MOUNTNS=1 acts as if none could be
# made, to try that path.
set -u

ip=
for candidate in "$(command -v ip)" /usr/sbin/ip /sbin/ip; do
    if [ -n "${candidate}" ] && [ -x "${candidate}" ]; then
        ip="${candidate}"
        break
    fi
done

reason=
if [ -n "${LOCK_TEST_NO_MOUNTNS:-}" ]; then
    reason="LOCK_TEST_NO_MOUNTNS is set"
elif ! command -v unshare >/dev/null 2>&1; then
    reason="unshare (util-linux) is not installed"
elif [ -z "${ip}" ]; then
    reason="ip (iproute2) is not installed"
else
    flags="--user --map-root-user --mount --net"
    # The probe keeps a failure to make the namespaces apart from a failure of the test.
    if error="$(unshare ${flags} sh -c 'mount -t tmpfs -o size=64k tmpfs /mnt && "$1" link set lo up' sh "${ip}" 2>&1)"; then
        export LOCK_TEST_MOUNTNS=1
        exec unshare ${flags} sh -c 'ip="$1"; shift; "${ip}" link set lo up && exec "$@"' sh "${ip}" "$@"
    fi
    reason="unshare ${flags}: ${error:-failed}"
fi

if [ "${CI:-}" = "true" ]; then
    echo "lock-mountns: cannot run $1 in namespaces of its own (${reason}); CI=true, so this fails" >&2
    exit 1
fi
echo "lock-mountns: skipped, no user and mount namespace for $1 (${reason}); it mounts a file system of its own"
exit 77
