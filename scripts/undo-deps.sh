#!/usr/bin/env bash
# Takes back what scripts/install-deps.sh recorded in
# /var/lib/liblock/install-deps.record, and nothing else: purges the packages
# it installed (the :arm64 ones first), removes the arm64 architecture when it
# added it and no arm64 package is left, and enables and starts again the
# packaged services (knxd, mosquitto) it disabled or stopped. Packages that apt
# upgraded stay at their new versions. It refuses, changing nothing, when the
# purge would take a package that was not recorded with it (one installed
# since that depends on them). --dry-run shows what it would do.
set -euo pipefail

dry_run=0
for argument in "$@"; do
    case "${argument}" in
        --dry-run) dry_run=1 ;;
        *) echo "usage: $0 [--dry-run]" >&2; exit 2 ;;
    esac
done

record="${LOCK_DEPS_RECORD:-/var/lib/liblock/install-deps.record}"
if [ ! -s "${record}" ]; then
    echo "undo-deps: nothing recorded in ${record}"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "undo-deps: run this script as root" >&2
    exit 1
fi
native="$(dpkg --print-architecture)"
export DEBIAN_FRONTEND=noninteractive
# Package names as apt prints them: the native architecture without a qualifier.
plain() { sed "s/:${native}\$//"; }
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 ~ /^.i/ { print $2 }' | plain | sort -u; }
keep=()

# Packages, those still installed only.
sed -n 's/^package //p' "${record}" | plain | sort -u >"${record}.packages"
installed | comm -12 - "${record}.packages" >"${record}.present"
rm -f "${record}.packages"
mapfile -t present <"${record}.present"
rm -f "${record}.present"
if [ ${#present[@]} -gt 0 ]; then
    # What apt would purge, checked against the record before anything changes.
    apt-get -s purge "${present[@]}" | sed -n 's/^Purg \([^ ]*\).*/\1/p' | plain | sort -u >"${record}.would"
    extra="$(printf '%s\n' "${present[@]}" | sort -u | comm -23 "${record}.would" -)"
    rm -f "${record}.would"
    if [ -n "${extra}" ]; then
        echo "undo-deps: purging the recorded packages would also remove these, which install-deps.sh did not install:" >&2
        echo "${extra}" | sed 's/^/  /' >&2
        echo "undo-deps: nothing changed" >&2
        exit 1
    fi
    arm64_present=()
    other_present=()
    for p in "${present[@]}"; do
        case "${p}" in
            *:arm64) arm64_present+=("${p}") ;;
            *) other_present+=("${p}") ;;
        esac
    done
    for group in arm64 other; do
        declare -n list="${group}_present"
        if [ ${#list[@]} -gt 0 ]; then
            echo "undo-deps: purging ${#list[@]} packages: ${list[*]}"
            if [ "${dry_run}" -eq 0 ]; then
                apt-get purge -y -qq "${list[@]}" >/dev/null
            fi
        fi
        unset -n list
    done
fi

# The architecture, once nothing uses it.
if grep -qx 'architecture arm64' "${record}"; then
    users="$(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package} ${Architecture}\n' |
        awk '$1 ~ /^.i/ && $3 == "arm64" { print $2 }')"
    if [ "${dry_run}" -eq 1 ] && [ ${#arm64_present[@]} -gt 0 ]; then
        users="$(comm -23 <(echo "${users}" | sort) <(printf '%s\n' "${arm64_present[@]}" | sort) | sed '/^$/d')"
    fi
    if [ -n "${users}" ]; then
        echo "undo-deps: arm64 stays enabled in dpkg: these arm64 packages were installed otherwise:" $(echo "${users}" | head -5)
        keep+=("architecture arm64")
    else
        echo "undo-deps: removing the arm64 architecture"
        if [ "${dry_run}" -eq 0 ]; then
            dpkg --remove-architecture arm64
            apt-get update -qq
        fi
    fi
fi

# Services, where their package is still installed.
while read -r kind name; do
    case "${kind}" in
        enabled|started)
            if [ ! -d /run/systemd/system ]; then
                echo "undo-deps: systemd does not run here: ${name} stays as it is" >&2
                keep+=("${kind} ${name}")
                continue
            fi
            if ! systemctl cat "${name}" >/dev/null 2>&1; then
                continue   # its package went with the purge
            fi
            verb=enable
            [ "${kind}" = enabled ] || verb=start
            echo "undo-deps: systemctl ${verb} ${name}"
            if [ "${dry_run}" -eq 0 ]; then
                systemctl "${verb}" "${name}" >/dev/null 2>&1 || {
                    echo "undo-deps: systemctl ${verb} ${name} failed" >&2
                    keep+=("${kind} ${name}")
                }
            fi
            ;;
        init-script)
            if [ -x "/etc/init.d/${name}" ]; then
                echo "undo-deps: /etc/init.d/${name} start"
                if [ "${dry_run}" -eq 0 ]; then
                    "/etc/init.d/${name}" start >/dev/null 2>&1 || {
                        echo "undo-deps: /etc/init.d/${name} start failed" >&2
                        keep+=("${kind} ${name}")
                    }
                fi
            fi
            ;;
    esac
done < <(grep -E '^(enabled|started|init-script) ' "${record}")

if [ "${dry_run}" -eq 1 ]; then
    exit 0
fi
if [ ${#keep[@]} -gt 0 ]; then
    printf '%s\n' "${keep[@]}" >"${record}"
    echo "undo-deps: left in ${record}:"
    sed 's/^/  /' "${record}"
    exit 1
fi
rm -f "${record}"
rmdir --ignore-fail-on-non-empty "${record%/*}"
echo "undo-deps: everything recorded was taken back"
