#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need; only
# those that are missing, so a prepared machine makes no network call.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config git
    qt6-base-dev qt6-5compat-dev
    qt6-httpserver-dev qt6-websockets-dev
    qt6-l10n-tools qt6-tools-dev qt6-tools-dev-tools
    libspdlog-dev libbenchmark-dev
    clang libclang-rt-14-dev
    graphviz
    knxd knxd-tools knxd-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages need root: run this script as root (or install them: apt-get install ${missing[*]})" >&2
        exit 1
    fi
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
