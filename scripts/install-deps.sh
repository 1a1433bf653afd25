#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need; only
# those that are missing, so a prepared machine makes no network call.
# With --arm64 it installs, in addition, what the arm64 stage needs: the cross
# compilers, qemu user-mode emulation and the :arm64 development packages.
set -euo pipefail

arm64=0
for argument in "$@"; do
    case "${argument}" in
        --arm64) arm64=1 ;;
        *) echo "usage: $0 [--arm64]" >&2; exit 2 ;;
    esac
done

packages=(
    cmake ninja-build g++ pkg-config git
    qt6-base-dev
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
)

# The commissioning page's browser tests drive Debian's own chromium headless.
packages+=(chromium)

# knxd-dev is left out here: it is not multi-arch, so apt would remove the
# amd64 knxd-dev and knxd-tools to put the arm64 one in their place;
# scripts/arm64.sh unpacks the arm64 package into its build folder instead.
arm64_packages=(
    crossbuild-essential-arm64 qemu-user-static
    qt6-base-dev:arm64
    qt6-httpserver-dev:arm64 qt6-websockets-dev:arm64
    libspdlog-dev:arm64
)

# MQTT: libmosquitto for lockhost's broker link (multi-arch, so the :arm64 one
# installs beside it), and a broker with its clients for the tests.
packages+=(mosquitto mosquitto-clients libmosquitto-dev)
arm64_packages+=(libmosquitto-dev:arm64)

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
        apt-get update -qq
    fi
    packages+=("${arm64_packages[@]}")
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
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The knxd package enables a service that listens on TCP port 6720 on every
# interface and routes to the KNX multicast group. Tests and lockhost start a
# knxd of their own on a private socket; the packaged one must not run beside it.
if dpkg-query -W -f='${Status}' knxd 2>/dev/null | grep -q "install ok installed"; then
    if [ -d /run/systemd/system ]; then
        for unit in knxd.socket knxd.service; do
            if systemctl is-enabled --quiet "$unit" 2>/dev/null || systemctl is-active --quiet "$unit" 2>/dev/null; then
                if [ "$(id -u)" -ne 0 ]; then
                    echo "The packaged $unit is enabled or running: stop it as root (systemctl disable --now $unit)" >&2
                    exit 1
                fi
                systemctl disable --now "$unit" >/dev/null 2>&1 || true
            fi
        done
    elif [ -x /etc/init.d/knxd ] && /etc/init.d/knxd status >/dev/null 2>&1; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "The packaged knxd service is running: stop it as root (/etc/init.d/knxd stop)" >&2
            exit 1
        fi
        /etc/init.d/knxd stop >/dev/null 2>&1 || true
    fi
fi

# The mosquitto package enables a broker of its own on port 1883. The tests
# start brokers of their own in network namespaces; the packaged one is
# stopped and disabled, as knxd's is.
if dpkg-query -W -f='${Status}' mosquitto 2>/dev/null | grep -q "install ok installed"; then
    if [ -d /run/systemd/system ]; then
        if systemctl is-enabled --quiet mosquitto.service 2>/dev/null || systemctl is-active --quiet mosquitto.service 2>/dev/null; then
            if [ "$(id -u)" -ne 0 ]; then
                echo "The packaged mosquitto.service is enabled or running: stop it as root (systemctl disable --now mosquitto.service)" >&2
                exit 1
            fi
            systemctl disable --now mosquitto.service >/dev/null 2>&1 || true
        fi
    elif [ -x /etc/init.d/mosquitto ] && /etc/init.d/mosquitto status >/dev/null 2>&1; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "The packaged mosquitto service is running: stop it as root (/etc/init.d/mosquitto stop)" >&2
            exit 1
        fi
        /etc/init.d/mosquitto stop >/dev/null 2>&1 || true
    fi
fi
