#!/bin/sh
# run.sh PROGRAM [ARGUMENT...]: runs a test that binds a fixed port in a
# network namespace of its own, where only the loopback interface exists, so
# whatever else on the machine holds that port (a lockhost, another test run)
# does not meet it. Root makes the namespace directly; anyone else through a
# user namespace, where the system allows one.
#
# Where no namespace can be made the test is skipped and this says why, in a
# line that the test's SKIP_REGULAR_EXPRESSION matches; with CI=true in the
# environment it fails instead. LOCK_TEST_NO_NETNS=1 acts as if none could be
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
if [ -n "${LOCK_TEST_NO_NETNS:-}" ]; then
    reason="LOCK_TEST_NO_NETNS is set"
elif ! command -v unshare >/dev/null 2>&1; then
    reason="unshare (util-linux) is not installed"
elif [ -z "${ip}" ]; then
    reason="ip (iproute2) is not installed"
else
    # Word splitting of ${flags} is wanted.
    for flags in "--net" "--user --map-root-user --net"; do
        if [ "${flags}" = "--net" ] && [ "$(id -u)" -ne 0 ]; then
            continue
        fi
        # The probe keeps a failure to make the namespace apart from a failure of the test.
        if error="$(unshare ${flags} "${ip}" link set lo up 2>&1)"; then
            exec unshare ${flags} sh -c 'ip="$1"; shift; "${ip}" link set lo up && exec "$@"' sh "${ip}" "$@"
        fi
        reason="${reason:+${reason}; }unshare ${flags}: ${error:-failed}"
    done
fi

if [ "${CI:-}" = "true" ]; then
    echo "lock-netns: cannot run $1 in a network namespace of its own (${reason}); CI=true, so this fails" >&2
    exit 1
fi
echo "lock-netns: skipped, no network namespace for $1 (${reason}); it binds a fixed port that others on this machine may hold"
exit 77
