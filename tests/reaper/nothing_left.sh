#!/bin/sh
# nothing_left.sh MARKS: after the wrapper's check rows none of their sleeps may still run and none of their
# TMPDIR folders may be left. The wrapper of a killed row clears up a moment after its death, so each is
# given up to 10 s. What is left is reported and then removed, so a failure leaves nothing either.
marks="$1"
failed=0
sleeping() {
    [ -r "/proc/$1/cmdline" ] && [ "$(tr '\0' ' ' <"/proc/$1/cmdline")" = "sleep 1000 " ]
}
for pidfile in "${marks}"/*.pid; do
    [ -e "${pidfile}" ] || continue
    pid="$(cat "${pidfile}")"
    tries=0
    while sleeping "${pid}" && [ "${tries}" -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    if sleeping "${pid}"; then
        echo "left behind by $(basename "${pidfile}" .pid): sleep ${pid}"
        kill -KILL "${pid}"
        failed=1
    fi
done
for dirfile in "${marks}"/*.tmpdir; do
    [ -e "${dirfile}" ] || continue
    dir="$(cat "${dirfile}")"
    tries=0
    while [ -e "${dir}" ] && [ "${tries}" -lt 100 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    if [ -e "${dir}" ]; then
        echo "left behind by $(basename "${dirfile}" .tmpdir): ${dir}"
        chmod -R u+rwx "${dir}"
        rm -rf "${dir}"
        failed=1
    fi
done
exit "${failed}"
