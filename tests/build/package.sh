#!/usr/bin/env bash
# The Debian package holds the whole system in its layout: the programs, the
# library and headers, the init script, the manual pages and keb.conf, and
# nothing outside /opt/keb, /etc/opt/keb, /etc/init.d and /var/state/keb.
set -u
build=${1:?build directory}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A private copy of the build's packaging output, so parallel checks of two
# build directories never share CPack's staging area.
(cd "$build" && cpack -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$work"/keb_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "FAIL: no package made"; exit 1; }
dpkg-deb --contents "$deb" | awk '{print $1 " " $6}' >"$work/contents"

status=0
want() {  # want MODE PATH
  grep -qx -- "$1 $2" "$work/contents" || { echo "FAIL: package lacks $1 $2"; status=1; }
}
want -rwxr-xr-x ./opt/keb/sbin/kebcd
want -rwxr-xr-x ./opt/keb/bin/kebtool
want -rwxr-xr-x ./opt/keb/bin/login
want -rw-r--r-- ./opt/keb/lib/libkeb.so.1.0.0
want lrwxrwxrwx ./opt/keb/lib/libkeb.so.1
want -rw-r--r-- ./opt/keb/include/keb/keb.h
want -rw-r--r-- ./opt/keb/lib/pkgconfig/keb.pc
want -rw-r--r-- ./etc/opt/keb/keb.conf
want drwxr-xr-x ./var/state/keb/
[ -f "$src/kebcd/kebcd.init" ] && want -rwxr-xr-x ./etc/init.d/kebcd
for page in "$src"/man/*.[1-8]; do
  [ -e "$page" ] || continue
  name=$(basename "$page")
  want -rw-r--r-- "./opt/keb/man/man${name##*.}/$name"
done
outside=$(awk '{print $2}' "$work/contents" | grep -Ev '^\./(|etc/|etc/opt/|etc/opt/keb/.*|etc/init\.d/.*|opt/|opt/keb/.*|var/|var/state/|var/state/keb/.*)$')
[ -z "$outside" ] || { echo "FAIL: files outside the product's layout:"; echo "$outside"; status=1; }
dpkg-deb --info "$deb" conffiles | grep -qx /etc/opt/keb/keb.conf || { echo "FAIL: keb.conf is not a conffile"; status=1; }
[ $status = 0 ] && echo "package ok: $(wc -l <"$work/contents") entries"
exit $status
