#!/usr/bin/env bash
# The administrator's part of the main job, run by scripts/main-job.sh in the
# throwaway domain's client namespace (host kebclient.keb.test, DNS and KDC
# of realm KEB.TEST on the domain controller). Shows each command as it
# runs, with its output.
set -uo pipefail
build=${1:?build directory}
password=${KEB_TEST_ADMIN_PASSWORD:?run by tests/support/domain/run-suite}
# This namespace's /opt is its own: keb is installed there as on a real host
# (keb.conf, the init script and /var/state/keb land in private copies too).
mount -t tmpfs -o mode=0755 tmpfs /opt
cmake --install "$build" >/dev/null
# kebtool reads its own configuration, /etc/opt/keb/keb.conf; the harness's
# KRB5_CONFIG is for the reference tools only.
unset KRB5_CONFIG
export PATH=/opt/keb/bin:/opt/keb/sbin:$PATH

status=0
show() {  # show [--input TEXT] COMMAND...: prints the command, runs it
  local input=
  if [ "$1" = --input ]; then input=$2; shift 2; fi
  printf '\n# %s\n' "$*"
  if [ -n "$input" ]; then printf '%s\n' "$input" | "$@"; else "$@"; fi
  local rc=$?
  [ $rc = 0 ] || { echo "(exit status $rc)"; status=1; }
}

echo "== keb main job on $(hostname -f), realm KEB.TEST"
# The administrator's password goes on standard input (-s), never on the
# command line.
show --input "$password" kebtool -u Administrator -s join KEB.TEST
show /etc/init.d/kebcd status
show kebtool list users
show kebtool list groups
show kebtool merge
show kebtool nss getpwnam alice@keb.test
show --input "$password" kebtool -u Administrator -s unjoin
show kebtool nss getpwnam alice@keb.test
echo
[ $status = 0 ] && echo "== main job done" || echo "== main job: a step failed"
exit $status
