#!/usr/bin/env bash
# Installs the lockhost package into a Debian 12 root and boots it, not this
# machine: mmdebstrap builds the root from the Debian archive with Debian's
# knxd and the package's dependencies, systemd-nspawn boots it on a private
# network, and a oneshot unit inside runs the checks: apt installs the package
# beside knxd (on its dummy bus), lockhost.service runs as the user lockhost on
# the bundled example and answers a telegram, and a purge leaves no file that
# was not there before. Root; not part of scripts/test-all.sh.
#   test-package.sh [DEB]   (default: the one in build/package, amd64)
# LOCK_TEST_PACKAGE_KEEP=1 keeps the root for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "test-package.sh: run as root (it builds and boots a container)" >&2
    exit 1
fi
deb="${1:-}"
if [ -z "${deb}" ]; then
    debs=(build/package/lockhost_*_"$(dpkg --print-architecture)".deb)
    deb="${debs[0]}"
fi
if [ ! -f "${deb}" ]; then
    echo "test-package.sh: no package ${deb} (build it: bash scripts/package.sh build)" >&2
    exit 2
fi
bash scripts/install-deps.sh --package-test

work="$(mktemp -d /var/tmp/lockhost-test-package.XXXXXX)"
root="${work}/root"
nspawn_pid=""
cleanup() {
    if [ -n "${nspawn_pid}" ] && kill -0 "${nspawn_pid}" 2>/dev/null; then
        kill "${nspawn_pid}" 2>/dev/null || true
        wait "${nspawn_pid}" 2>/dev/null || true
    fi
    if [ "${LOCK_TEST_PACKAGE_KEEP:-0}" = 1 ]; then
        echo "test-package.sh: root kept in ${root}"
    else
        rm -rf "${work}"
    fi
}
trap cleanup EXIT

# The package's dependencies go into the root up front, so that apt installs
# the package itself with no network inside the container.
depends="$(dpkg-deb -f "${deb}" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//; /^$/d' | grep -v '\-abi$' | paste -sd, -)"
include="systemd,systemd-sysv,dbus,procps,knxd,knxd-tools,${depends}"
echo "== test-package: mmdebstrap bookworm with ${include}"
mmdebstrap --quiet --variant=apt --include="${include}" bookworm "${root}" http://deb.debian.org/debian
cp "${deb}" "${root}/root/lockhost.deb"

# The checks, run inside once the container has booted; the result and a log
# land in /root, and the container powers off either way.
cat >"${root}/root/check.sh" <<'EOF'
#!/bin/bash
set -uo pipefail
exec >/root/check.log 2>&1
failures=0
check() { # check TEXT COMMAND...: runs COMMAND, counts a failure
    local text="$1"; shift
    if "$@"; then echo "ok: ${text}"; else echo "FAILED: ${text}"; failures=$((failures + 1)); fi
}
snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
        -o -path /var/log -o -path /var/cache -o -path /var/lib/apt/lists -o -path /root \) -prune -o -print |
        grep -Ev '^/var/lib/dpkg/(status-old|lock.*|triggers/.*)$|^/var/lib/systemd/(catalog|timers)' | sort
}
wait_for() { # wait_for SECONDS COMMAND...
    local until=$((SECONDS + $1)); shift
    until "$@"; do
        [ "${SECONDS}" -lt "${until}" ] || return 1
        sleep 0.5
    done
}

# knxd on its dummy bus: no interface, and the container's network is its own.
echo 'KNXD_OPTS="-e 0.0.1 -E 0.0.2:8 -b dummy:"' >/etc/knxd.conf
systemctl restart knxd.socket knxd.service
check "knxd is active" wait_for 20 systemctl is-active --quiet knxd.service

snapshot >/root/before.txt
check "apt installs the package" env DEBIAN_FRONTEND=noninteractive apt-get install -y /root/lockhost.deb
check "the system user lockhost exists" getent passwd lockhost
check "lockhost.service is installed, not enabled" sh -c \
    'systemctl cat lockhost.service >/dev/null && ! systemctl is-enabled --quiet lockhost.service'
check "lockhost check on the shipped installation" lockhost check --installation /etc/lockhost/installation.json
check "systemctl enable --now lockhost" systemctl enable --now lockhost.service
check "lockhost.service is active" wait_for 20 systemctl is-active --quiet lockhost.service
# Active already while systemd sets the sandbox up, before lockhost itself runs.
check "lockhost runs as the user lockhost" wait_for 20 sh -c '[ "$(ps -o user= -C lockhost)" = lockhost ]'
ps -o user=,pid=,args= -C lockhost
# The sandbox as the kernel holds it for the running process.
pid="$(pgrep -x lockhost)"
grep -E '^(NoNewPrivs|Seccomp|CapEff|CapBnd):' "/proc/${pid}/status"
check "lockhost runs without new privileges, capabilities, under a system call filter" sh -c \
    "grep -qx 'NoNewPrivs:\s*1' /proc/${pid}/status && grep -qx 'CapBnd:\s*0*' /proc/${pid}/status \
     && grep -qx 'Seccomp:\s*2' /proc/${pid}/status"
check "knxd's socket /run/knx is root's with mode 0666, so lockhost needs no group" sh -c \
    '[ "$(stat -L -c "%U %a" /run/knx)" = "root 666" ]'
check "lockhost is connected to knxd" wait_for 20 sh -c 'journalctl -u lockhost.service | grep -q "Connected to local:/run/knx"'
knxtool groupwrite local:/run/knx 1/0/2 1
check "the wind alarm raises the living room blind" wait_for 20 sh -c \
    'journalctl -u lockhost.service | grep -q "\"item\":\"blind_living_move\",\"value\":\"1\",\"ga\":\"2/1/1\",\"sent\":true"'
check "the state folder belongs to lockhost" sh -c '[ "$(stat -c %U /var/lib/lockhost)" = lockhost ]'
check "lockhost.service is active after the telegram" systemctl is-active --quiet lockhost.service
# An upgrade (here the same version again) keeps the service enabled and running.
check "apt installs the package again" env DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall /root/lockhost.deb
check "lockhost.service is still enabled" systemctl is-enabled --quiet lockhost.service
check "lockhost.service is active after the upgrade" wait_for 20 systemctl is-active --quiet lockhost.service
journalctl -u lockhost.service --no-pager | tail -n 20

check "apt purges the package" env DEBIAN_FRONTEND=noninteractive apt-get purge -y lockhost
check "no process of lockhost's is left" sh -c '! pgrep -x lockhost'
check "the user lockhost is gone" sh -c '! getent passwd lockhost'
snapshot >/root/after.txt
check "the purge leaves the file list as it was before the install" diff -u /root/before.txt /root/after.txt

echo "failures: ${failures}"
[ "${failures}" -eq 0 ] && echo PASS >/root/result || echo FAIL >/root/result
EOF
chmod 755 "${root}/root/check.sh"
cat >"${root}/etc/systemd/system/lockhost-check.service" <<'EOF'
[Unit]
Description=lockhost package checks
[Service]
Type=oneshot
ExecStart=/root/check.sh
ExecStopPost=/bin/systemctl --no-block poweroff
[Install]
WantedBy=multi-user.target
EOF
mkdir -p "${root}/etc/systemd/system/multi-user.target.wants"
ln -s /etc/systemd/system/lockhost-check.service "${root}/etc/systemd/system/multi-user.target.wants/lockhost-check.service"

echo "== test-package: booting the root (systemd-nspawn -b, private network)"
timeout 600 systemd-nspawn --quiet --boot --directory="${root}" --private-network --register=no --keep-unit \
    --machine=lockhost-test --console=pipe </dev/null >"${work}/boot.log" 2>&1 &
nspawn_pid=$!
status=0
wait "${nspawn_pid}" || status=$?
nspawn_pid=""
if [ -f "${root}/root/check.log" ]; then
    cat "${root}/root/check.log"
fi
if [ "$(cat "${root}/root/result" 2>/dev/null)" != PASS ]; then
    echo "== test-package: FAILED (systemd-nspawn exit ${status}); the container's console:" >&2
    tail -n 40 "${work}/boot.log" >&2
    exit 1
fi
echo "== test-package: passed"
