#!/usr/bin/env bash
# libkeb and every program must resolve Heimdal's Kerberos, never MIT's
# (libkrb5.so.3, libgssapi_krb5.so.2), which is installed on the same hosts.
set -u
build=${1:?build directory}
status=0
mapfile -t artefacts < <(find "$build" -maxdepth 3 -type f \( -name 'libkeb.so*' -o -name kebcd -o -name kebtool -o -name login \) -perm -u+x 2>/dev/null; find "$build" -maxdepth 3 -name 'libkeb.so.1*' -type f)
[ ${#artefacts[@]} -gt 0 ] || { echo "no artefacts found under $build"; exit 1; }
for a in $(printf '%s\n' "${artefacts[@]}" | sort -u); do
  deps=$(ldd "$a" 2>&1)
  if grep -Eq 'libkrb5\.so\.3|libgssapi_krb5\.so\.2|libk5crypto' <<<"$deps"; then
    echo "FAIL: $a resolves MIT Kerberos:"; grep -E 'krb5|gssapi|k5crypto' <<<"$deps"; status=1
  fi
  if [[ $a == *libkeb.so* ]]; then
    grep -q 'libkrb5\.so\.26' <<<"$deps" || { echo "FAIL: $a does not link Heimdal's libkrb5.so.26"; status=1; }
    soname=$(objdump -p "$a" | awk '/SONAME/{print $2}')
    [ "$soname" = libkeb.so.1 ] || { echo "FAIL: $a has soname '$soname'"; status=1; }
  fi
done
[ $status = 0 ] && echo "linkage ok: ${#artefacts[@]} artefacts"
exit $status
