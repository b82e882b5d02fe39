#!/usr/bin/env bash
# Checks what run-suite promises around the test binary: its exit status is
# passed through, and nothing of a run survives it (no process, no namespace,
# no run directory), whether the binary exits, crashes with a daemon still
# running, or run-suite itself is stopped by SIGTERM or SIGKILL.
# Needs root; ctest runs it as domain.harness-cleanup.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
run_suite=$here/../../support/domain/run-suite

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

work=$(mktemp -d /var/tmp/keb-harness-check.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

# The probe that the suites run in the client namespace: records its run
# directory, starts a daemon that leaves its session and process group
# (setsid, double fork), says it is ready, then does what its mode asks. The
# daemon's sleep time is unique to this check, so it can be looked for.
marker="sleep 7$$"
{
    echo '#!/bin/sh'
    echo 'out=$1 mode=$2'
    echo 'dirname "$KEB_TEST_FIXTURES" > "$out/run-dir"'
    echo "setsid sh -c '$marker & exit 0' </dev/null >/dev/null 2>&1"
    echo 'echo ready > "$out/ready"'
    echo 'case $mode in'
    echo '    exit) exit 7 ;;'
    echo '    crash) kill -SEGV $$ ;;'
    echo "    hang) exec $marker ;;"
    echo 'esac'
} > "$work/probe"
chmod 0755 "$work/probe"

wait_for() {  # wait_for FILE SECONDS
    local i
    for i in $(seq 1 $(($2 * 20))); do
        [ -s "$1" ] && return 0
        sleep 0.05
    done
    return 1
}

# check_gone CASE [keep-dir]: no process of the run is left (samba, the init
# scripts and unshare name the run directory; the probe's daemon and a
# hanging probe run $marker) and, unless keep-dir, no run directory.
check_gone() {
    local name=$1 run left i
    run=$(cat "$work/$name/run-dir" 2>/dev/null) || { fail "$name: the probe did not run"; return; }
    for i in $(seq 1 100); do
        left=$(pgrep -a -f -- "$run|^$marker\$" || true)
        [ -z "$left" ] && break
        sleep 0.05
    done
    [ -z "$left" ] || fail "$name: processes left behind: $left"
    if [ "${2:-}" != keep-dir ] && [ -e "$run" ]; then
        fail "$name: run directory $run left behind"
    fi
}

# 1. The binary exits with 7 after starting a daemon.
mkdir "$work/exit"
"$run_suite" "$work/probe" "$work/exit" exit >"$work/exit/log" 2>&1
rc=$?
[ $rc = 7 ] || fail "exit: run-suite returned $rc, not the binary's 7"
check_gone exit

# 2. The binary crashes (SIGSEGV) with the daemon still running.
mkdir "$work/crash"
"$run_suite" "$work/probe" "$work/crash" crash >"$work/crash/log" 2>&1
rc=$?
[ $rc = 139 ] || fail "crash: run-suite returned $rc, not 128 + SIGSEGV"
check_gone crash

# 3. run-suite gets SIGTERM while the binary hangs.
mkdir "$work/term"
"$run_suite" "$work/probe" "$work/term" hang >"$work/term/log" 2>&1 &
pid=$!
if wait_for "$work/term/ready" 60; then
    kill -TERM $pid
    wait $pid
    rc=$?
    [ $rc = 143 ] || fail "term: run-suite returned $rc after SIGTERM, not 143"
    check_gone term
else
    kill -KILL $pid
    wait $pid
    fail "term: the probe never became ready"
fi

# 4. run-suite gets SIGKILL: the namespaces still go (parent-death signals),
#    and the next run-suite removes the run directory.
mkdir "$work/kill"
"$run_suite" "$work/probe" "$work/kill" hang >"$work/kill/log" 2>&1 &
pid=$!
if wait_for "$work/kill/ready" 60; then
    kill -KILL $pid
    wait $pid 2>/dev/null
    check_gone kill keep-dir
    run=$(cat "$work/kill/run-dir")
    "$run_suite" true >"$work/kill/log2" 2>&1 || fail "kill: the next run-suite failed"
    [ ! -e "$run" ] || fail "kill: the next run-suite left the stale $run"
else
    kill -KILL $pid
    wait $pid
    fail "kill: the probe never became ready"
fi

if [ $failures != 0 ]; then
    for c in exit crash term kill; do
        echo "--- $c"
        cat "$work/$c/log" 2>/dev/null
    done
    exit 1
fi
echo "run-suite cleanup: all cases passed"
