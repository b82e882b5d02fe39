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
printf '\n# kebtool list users (the first five of them, then the count)\n'
kebtool list users >/tmp/users.txt || status=1
head -5 /tmp/users.txt; echo "... $(wc -l </tmp/users.txt) users"
show kebtool list groups
show kebtool merge
show kebtool nss getpwuid 10001

# A directory user logs in through keb's login on a terminal (tmux types at
# its prompts). Her home, the login records and the session's files go to
# private mounts of this namespace.
for dir in /home /run /var/log; do mount -t tmpfs -o mode=0755 tmpfs "$dir"; done
: >/run/utmp; : >/var/log/wtmp
printf '\n# login alice (on a tmux terminal; the password is typed, never shown)\n'
tmux new-session -d -s demo -x 120 -y 40 "/opt/keb/bin/login alice; sleep 2"
wait_screen() {  # wait_screen TEXT: until the terminal shows TEXT (20 s at most)
  for _ in $(seq 200); do
    tmux capture-pane -p -t demo 2>/dev/null | grep -qF "$1" && return 0
    sleep 0.1
  done
  return 1
}
if wait_screen "Password:"; then
  tmux send-keys -t demo "Alice-Pass.1" Enter
  sleep 2
  tmux send-keys -t demo 'id; tty; stat -c "%U %a" $(tty); klist | head -3; echo LOGGED-IN; exit' Enter
  wait_screen "LOGGED-IN" || status=1
  sleep 1
fi
tmux capture-pane -p -t demo | sed '/^$/d'
tmux capture-pane -p -t demo | grep -q "uid=10001(alice)" || { echo "(login failed)"; status=1; }
tmux kill-server 2>/dev/null

show --input "$password" kebtool -u Administrator -s unjoin
show kebtool nss getpwuid 10001
echo
[ $status = 0 ] && echo "== main job done" || echo "== main job: a step failed"
exit $status
