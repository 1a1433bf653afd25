#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need; only
# those that are missing, so a prepared machine makes no network call.
# With --arm64 it installs, in addition, what the arm64 stage needs: the cross
# compilers, qemu user-mode emulation and the :arm64 development packages; with
# --package-test what scripts/test-package.sh needs (mmdebstrap, systemd-nspawn).
# What it changes (packages it installed, services it disabled or stopped, the
# arm64 architecture) goes into /var/lib/liblock/install-deps.record, which
# scripts/undo-deps.sh reads to take exactly those changes back.
set -euo pipefail

arm64=0
package_test=0
for argument in "$@"; do
    case "${argument}" in
        --arm64) arm64=1 ;;
        --package-test) package_test=1 ;;
        *) echo "usage: $0 [--arm64] [--package-test]" >&2; exit 2 ;;
    esac
done

record="${LOCK_DEPS_RECORD:-/var/lib/liblock/install-deps.record}"
# record LINE: one change, once.
record() {
    mkdir -p "${record%/*}"
    touch "${record}"
    grep -qxF -- "$1" "${record}" || echo "$1" >>"${record}"
}

packages=(
    cmake ninja-build g++ pkg-config git
    qt6-base-dev
    libqt6sql6-sqlite   # Qt SQL's SQLite driver, a plugin that lockhost's --audit loads at run time
    qt6-httpserver-dev qt6-websockets-dev
    qt6-l10n-tools qt6-tools-dev qt6-tools-dev-tools
    libspdlog-dev libbenchmark-dev
    mold lld        # the linkers cmake/BuildSpeed.cmake takes where present
    clang libclang-rt-14-dev
    graphviz
    doxygen clang-format
    knxd knxd-tools knxd-dev
    iproute2
    python3
    # The package stage: cpack's dependency list and file types, the checks.
    dpkg-dev file binutils lintian systemd
)

# The commissioning page's browser tests drive Debian's own chromium headless.
packages+=(chromium)

# knxd-dev is left out here: it is not multi-arch, so apt would remove the
# amd64 knxd-dev and knxd-tools to put the arm64 one in their place;
# scripts/arm64.sh unpacks the arm64 package into its build folder instead.
arm64_packages=(
    crossbuild-essential-arm64 qemu-user-static
    qt6-base-dev:arm64 libqt6sql6-sqlite:arm64
    qt6-httpserver-dev:arm64 qt6-websockets-dev:arm64
    libspdlog-dev:arm64
)

# MQTT: libmosquitto for lockhost's broker link (multi-arch, so the :arm64 one
# installs beside it), and a broker with its clients for the tests.
packages+=(mosquitto mosquitto-clients libmosquitto-dev)
arm64_packages+=(libmosquitto-dev:arm64)

# scripts/test-package.sh: a Debian root built from the archive, booted in a container.
package_test_packages=(mmdebstrap systemd-container)

need_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "$1: run this script as root" >&2
        exit 1
    fi
}

if [ "${arm64}" -eq 1 ]; then
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        need_root "The arm64 architecture is not enabled (dpkg --add-architecture arm64)"
        echo "arm64 stage: enabling the arm64 architecture in dpkg"
        dpkg --add-architecture arm64
        record "architecture arm64"
        apt-get update -qq
    fi
    packages+=("${arm64_packages[@]}")
fi
if [ "${package_test}" -eq 1 ]; then
    packages+=("${package_test_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ "${arm64}" -eq 1 ]; then
        echo "arm64 stage: installing the cross toolchain, qemu and the :arm64 packages;" \
             "apt may upgrade some amd64 base libraries to the versions the arm64 side has"
    fi
    need_root "Missing packages need root (or install them: apt-get install ${missing[*]})"
    export DEBIAN_FRONTEND=noninteractive
    installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 ~ /^.i/ { print $2 }' | sort; }
    mkdir -p "${record%/*}"
    installed_packages >"${record}.before"
    apt-get update -qq
    status=0
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
    # Every package that is new, the dependencies apt chose included; upgraded
    # ones are not recorded (undo-deps.sh leaves them).
    comm -13 "${record}.before" <(installed_packages) | while read -r p; do record "package ${p}"; done
    rm -f "${record}.before"
    if [ "${status}" -ne 0 ]; then
        exit "${status}"
    fi
fi

# stop_packaged PACKAGE PIDFILE UNIT...: disables and stops the package's units
# that are enabled or running, and records which. Where systemd does not run,
# the daemon its init script started (the one in PIDFILE) is stopped: the init
# scripts' own status and stop also match every other process of the same
# program, such as the knxd of a test that runs at the same time.
stop_packaged() {
    local package="$1" pidfile="$2"; shift 2
    dpkg-query -W -f='${Status}' "${package}" 2>/dev/null | grep -q "install ok installed" || return 0
    if [ -d /run/systemd/system ]; then
        local unit enabled active
        for unit in "$@"; do
            enabled=0; active=0
            systemctl is-enabled --quiet "${unit}" 2>/dev/null && enabled=1
            systemctl is-active --quiet "${unit}" 2>/dev/null && active=1
            if [ "${enabled}" -eq 1 ] || [ "${active}" -eq 1 ]; then
                if [ "$(id -u)" -ne 0 ]; then
                    echo "The packaged ${unit} is enabled or running: stop it as root (systemctl disable --now ${unit})" >&2
                    exit 1
                fi
                systemctl disable --now "${unit}" >/dev/null 2>&1 || true
                [ "${enabled}" -eq 0 ] || record "enabled ${unit}"
                [ "${active}" -eq 0 ] || record "started ${unit}"
            fi
        done
    elif [ -x "/etc/init.d/${package}" ] && start-stop-daemon --status --pidfile "${pidfile}" 2>/dev/null; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "The packaged ${package} service is running: stop it as root (/etc/init.d/${package} stop)" >&2
            exit 1
        fi
        start-stop-daemon --stop --quiet --retry=TERM/30/KILL/5 --pidfile "${pidfile}" >/dev/null 2>&1 || true
        record "init-script ${package}"
    fi
}

# The knxd package enables a service that listens on TCP port 6720 on every
# interface and routes to the KNX multicast group. Tests and lockhost start a
# knxd of their own on a private socket; the packaged one must not run beside it.
stop_packaged knxd /run/knxd.pid knxd.socket knxd.service

# The mosquitto package enables a broker of its own on port 1883. The tests
# start brokers of their own in network namespaces; the packaged one is
# stopped and disabled, as knxd's is.
stop_packaged mosquitto /run/mosquitto/mosquitto.pid mosquitto.service
