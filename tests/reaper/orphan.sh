#!/bin/sh
# orphan.sh MARKS ROW MODE [CODE]: a test that leaves things behind for the wrapper to clear away. It writes
# its TMPDIR to MARKS/ROW.tmpdir and leaves a read-only folder in it, and starts a sleep that leaves its
# parent and its session, whose PID goes to MARKS/ROW.pid. Then, by MODE: exits with CODE, dies of SIGSEGV,
# or sleeps until it is killed.
set -eu
marks="$1"
row="$2"
mode="$3"
mkdir -p "${marks}"
printf '%s\n' "${TMPDIR}" >"${marks}/${row}.tmpdir"
mkdir "${TMPDIR}/locked"
echo kept >"${TMPDIR}/locked/file"
chmod 0500 "${TMPDIR}/locked"
# The subshell ends at once: the sleep is an orphan from its start.
(setsid sh -c 'echo $$ >"$1.part" && mv "$1.part" "$1" && exec sleep 1000' sh "${marks}/${row}.pid" &)
while [ ! -s "${marks}/${row}.pid" ]; do
    sleep 0.05
done
case "${mode}" in
exit) exit "$4" ;;
crash) kill -SEGV $$ ;;
hang) exec sleep 1000 ;;
esac
echo "orphan.sh: unknown mode ${mode}" >&2
exit 1
