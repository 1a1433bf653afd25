#!/bin/sh
# expect.sh HOW [PIDFILE] COMMAND [ARGUMENT...]: runs COMMAND, the tests' wrapper, and checks how it ends.
#   CODE                it exits with CODE, the test's own
#   ABRT | SEGV         it dies of that signal, as the test did, so ctest sees a crash
#   killed PIDFILE      once PIDFILE is there it gets SIGKILL, as at a ctest time-out
#   terminated PIDFILE  once PIDFILE is there it gets SIGTERM, which it passes on to the test
#   tree-killed PIDFILE once PIDFILE is there it and all below it are stopped and killed, as ctest does at
#                       a time-out
how="$1"
shift

# ctest's way: stop a process, do the same to its children, kill it.
killTree() {
    kill -STOP "$1" 2>/dev/null
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        killTree "${child}"
    done
    kill -KILL "$1" 2>/dev/null
}

case "${how}" in
killed | terminated | tree-killed)
    pidfile="$1"
    shift
    "$@" &
    wrapper=$!
    tries=0
    while [ ! -s "${pidfile}" ] && [ "${tries}" -lt 200 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    if [ "${how}" = killed ]; then
        kill -KILL "${wrapper}"
        expected=$((128 + 9))
    elif [ "${how}" = tree-killed ]; then
        killTree "${wrapper}"
        expected=$((128 + 9))
    else
        kill -TERM "${wrapper}"
        expected=$((128 + 15))
    fi
    wait "${wrapper}"
    status=$?
    ;;
ABRT | SEGV)
    "$@"
    status=$?
    # POSIX leaves the numbers open; these two are Linux's on every architecture.
    case "${how}" in
    ABRT) expected=$((128 + 6)) ;;
    SEGV) expected=$((128 + 11)) ;;
    esac
    ;;
*)
    "$@"
    status=$?
    expected="${how}"
    ;;
esac
if [ "${status}" -ne "${expected}" ]; then
    echo "expect.sh: the wrapper ended with status ${status}, not ${expected} (${how})" >&2
    exit 1
fi
