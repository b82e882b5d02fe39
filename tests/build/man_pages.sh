#!/usr/bin/env bash
# The manual pages: one for each program and for keb.conf, and each renders
# without a single warning (groff -ww, as man -l runs it).
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
status=0
for page in kebtool.8 kebcd.8 login.1 keb.conf.5; do
  [ -f "$src/man/$page" ] || { echo "FAIL: man/$page is missing"; status=1; }
done
for page in "$src"/man/*.[1-8]; do
  [ -e "$page" ] || continue
  warnings=$(groff -ww -z -man "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "FAIL: $(basename "$page"):"
    echo "$warnings"
    status=1
  fi
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "FAIL: man -l $(basename "$page"):"; echo "$warnings"; status=1; }
  fi
done
[ $status = 0 ] && echo "man pages ok"
exit $status
