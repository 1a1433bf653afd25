#!/usr/bin/env bash
# Checks a built lockhost package without installing it: what it holds
# (packaging/contents, and nothing outside lockhost's own folders), its control
# fields, the run paths of its programs, lintian (no error, no warning that is
# not overridden with a reason, no override of an error), the unit's exposure
# under systemd-analyze (at most 2.0), and that the unpacked lockhost runs
# `check` and the bundled example, through qemu for another architecture.
#   check-package.sh DEB [LIBRARY_PATH]
# LIBRARY_PATH: folders with the libraries of packages that the package depends
# on but this machine lacks for its architecture (arm64: knxd-tools' libeibclient).
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 DEB [LIBRARY_PATH]" >&2
    exit 2
fi
deb="$1"
extra_library_path="${2:-}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
failures=0
fail() {
    echo "package check: $*" >&2
    failures=$((failures + 1))
}

arch="$(dpkg-deb -f "${deb}" Architecture)"
triplet="$(dpkg-architecture -a"${arch}" -qDEB_HOST_MULTIARCH 2>/dev/null)"
private="usr/lib/${triplet}/lockhost"
echo "== package: ${deb##*/} (${arch})"

# What it holds: "mode path" per entry, "-> target" for a link.
dpkg-deb -c "${deb}" >"${work}/listing"
awk '{ path = $6; sub(/^\.\//, "", path); sub(/\/$/, "", path);
       if (path == "") next;
       line = $1 " " path; if ($7 == "->") line = line " -> " $8;
       print line > "'"${work}/entries"'"; print $2 > "'"${work}/owners"'" }' "${work}/listing"
grep -v '^#' "${here}/contents" | sed "s|@TRIPLET@|${triplet}|g" | while IFS= read -r wanted; do
    grep -qxF -- "${wanted}" "${work}/entries" || echo "${wanted}"
done >"${work}/missing"
if [ -s "${work}/missing" ]; then
    fail "the package lacks (or holds with another mode):"
    sed 's/^/  /' "${work}/missing" >&2
fi
allowed="^(etc|etc/lockhost|etc/lockhost/(README|installation\.json)"
allowed+="|usr|usr/bin|usr/bin/lockhost|usr/lib|usr/lib/systemd|usr/lib/systemd/system|usr/lib/systemd/system/lockhost\.service"
allowed+="|usr/lib/${triplet}|${private}|${private}/lib[a-z]+\.so\.[0-9]+(\.[0-9]+\.[0-9]+)?"
allowed+="|usr/share|usr/share/doc|usr/share/doc/lockhost(/.*)?"
allowed+="|usr/share/man|usr/share/man/man1|usr/share/man/man1/lockhost\.1\.gz"
allowed+="|usr/share/lintian|usr/share/lintian/overrides|usr/share/lintian/overrides/lockhost)$"
cut -d' ' -f2 "${work}/entries" | grep -Ev "${allowed}" >"${work}/stray" || true
if [ -s "${work}/stray" ]; then
    fail "the package holds what is not lockhost's to install (headers, link names, CMake or pkg-config files?):"
    sed 's/^/  /' "${work}/stray" >&2
fi
if grep -vqx 'root/root' "${work}/owners"; then
    fail "entries not owned by root/root: $(grep -vx 'root/root' "${work}/owners" | sort -u | tr '\n' ' ')"
fi
echo "holds $(grep -c '^-' "${work}/entries") files and $(grep -c '^l' "${work}/entries") links" \
     "($(grep -c "^-.* ${private}/" "${work}/entries") private libraries in /${private})"

# Control fields.
dpkg-deb --ctrl-tarfile "${deb}" | tar -xO ./conffiles >"${work}/conffiles" 2>/dev/null || true
if ! diff -u <(sort "${here}/conffiles") <(sort "${work}/conffiles") >&2; then
    fail "conffiles differ from packaging/conffiles"
fi
version="$(dpkg-deb -f "${deb}" Version)"
if ! [[ "${version}" =~ ^[0-9]+\.[0-9]+\.[0-9]+([+~]git[0-9]+\.[0-9a-f]+)?$ ]]; then
    fail "version ${version} is neither a release nor a git snapshot of one"
fi
depends="$(dpkg-deb -f "${deb}" Depends)"
wanted_depends=(adduser libqt6core6 libqt6network6 libc6)
if [ "${arch}" != "$(dpkg --print-architecture)" ]; then
    wanted_depends+=(knxd-tools)
fi
for package in "${wanted_depends[@]}"; do
    if ! grep -Eq "(^|, )${package}( |,|$)" <<<"${depends}"; then
        fail "Depends lacks ${package}: ${depends}"
    fi
done
echo "version ${version}; Depends: ${depends}"

# Run paths: lockhost finds the private folder from /usr/bin, the libraries each other.
mkdir "${work}/root"
dpkg-deb -x "${deb}" "${work}/root"
root="${work}/root"
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p'; }
if [ "$(runpath "${root}/usr/bin/lockhost")" != "\$ORIGIN/../lib/${triplet}/lockhost" ]; then
    fail "usr/bin/lockhost: RUNPATH is '$(runpath "${root}/usr/bin/lockhost")', not \$ORIGIN/../lib/${triplet}/lockhost"
fi
for library in "${root}/${private}"/lib*.so.*.*.*; do
    if [ "$(runpath "${library}")" != "\$ORIGIN" ]; then
        fail "${library#"${root}"/}: RUNPATH is '$(runpath "${library}")', not \$ORIGIN"
    fi
done
for binary in "${root}/usr/bin/lockhost" "${root}/${private}"/lib*.so.*.*.*; do
    readelf -d "${binary}" | sed -n 's/.*(NEEDED).*\[\(lib\(lock\|clock\|logs\|database\|http\|knx\|configservice\|mqtt\)\.so\.[0-9]*\)\]$/\1/p' |
        while read -r needed; do
            [ -e "${root}/${private}/${needed}" ] || echo "${binary#"${root}"/} needs ${needed}, which is not in /${private}"
        done
done >"${work}/unresolved"
if [ -s "${work}/unresolved" ]; then
    fail "project libraries missing from the private folder:"
    sed 's/^/  /' "${work}/unresolved" >&2
fi

# lintian: errors and warnings fail; each override needs a comment before it
# and may not hide an error.
echo "== package: lintian $(lintian --version | sed 's/^Lintian v//')"
previous=""
while IFS= read -r line; do
    if [ -n "${line}" ] && [ "${line#\#}" = "${line}" ]; then
        tag="$(sed 's/^[^:]*: //; s/ .*//' <<<"${line}")"
        tag_file="/usr/share/lintian/tags/${tag:0:1}/${tag}.tag"
        if [ "${previous#\#}" = "${previous}" ]; then
            fail "lintian override without a reason on the line before: ${line}"
        fi
        if [ ! -f "${tag_file}" ]; then
            fail "lintian override of an unknown tag: ${line}"
        elif grep -qx 'Severity: error' "${tag_file}"; then
            fail "lintian override of an error tag: ${line}"
        fi
    fi
    previous="${line}"
done <"${here}/lintian-overrides"
lintian_status=0
lintian --info --pedantic --show-overrides --fail-on error,warning "${deb}" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' || lintian_status=${PIPESTATUS[0]}
if [ "${lintian_status}" -ne 0 ]; then
    fail "lintian reports errors or warnings (exit ${lintian_status})"
else
    echo "lintian: no errors, no warnings"
fi

# The unit's exposure, on the unit as packaged.
echo "== package: systemd-analyze security"
analyze_status=0
analysis="$(systemd-analyze security --offline=yes --threshold=20 --root="${root}" lockhost.service 2>&1)" ||
    analyze_status=$?
grep -v '✓' <<<"${analysis}" || true
if [ "${analyze_status}" -ne 0 ]; then
    fail "systemd-analyze security: exposure above 2.0 (exit ${analyze_status})"
fi

# The unpacked program, with nothing but its own run path to find its libraries.
echo "== package: the packaged lockhost on the bundled example"
emulator=()
if [ "${arch}" != "$(dpkg --print-architecture)" ]; then
    emulator=("qemu-${triplet%%-*}-static")
fi
run_packaged() {
    env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH="${extra_library_path}" \
        "${emulator[@]}" "${root}/usr/bin/lockhost" "$@" </dev/null 2>&1
}
status=0
output="$(run_packaged check --installation "${root}/etc/lockhost/installation.json")" || status=$?
if [ "${status}" -ne 0 ] || ! grep -q '^no findings' <<<"${output}"; then
    fail "lockhost check on /etc/lockhost/installation.json (exit ${status}):"
    echo "${output}" >&2
else
    echo "${output}"
fi
status=0
output="$(run_packaged --no-config --installation "${root}/etc/lockhost/installation.json" \
    --script "${root}/usr/share/doc/lockhost/examples/demo.script")" || status=$?
if [ "${status}" -ne 0 ] || ! grep -q 'storm_warning -> wind_alarm = 1' <<<"${output}"; then
    fail "lockhost on the bundled example (exit ${status}):"
    echo "${output}" >&2
else
    echo "lockhost ran the bundled example: $(grep -c -- ' -> ' <<<"${output}") requests, exit 0"
fi
if [ ${#emulator[@]} -eq 0 ]; then
    # Natively, the loader shows where each project library came from.
    ldd_output="$(env -i LD_LIBRARY_PATH= ldd "${root}/usr/bin/lockhost")"
    private_real="$(realpath "${root}/${private}")"
    grep -E '^\s*lib(lock|clock|logs|database|http|knx|configservice|mqtt)\.so' <<<"${ldd_output}" |
        while read -r name _ path rest; do
            if [ "$(dirname "$(realpath -m "${path}")")" != "${private_real}" ]; then
                echo "  ${name} => ${path} ${rest}"
            fi
        done >"${work}/outside"
    if [ -s "${work}/outside" ]; then
        fail "lockhost takes project libraries from outside the package:"
        cat "${work}/outside" >&2
    fi
fi

if [ "${failures}" -ne 0 ]; then
    echo "== package: ${failures} checks failed" >&2
    exit 1
fi
echo "== package: ${deb##*/} passed"
