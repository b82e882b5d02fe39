#!/usr/bin/env bash
# Unpacks Debian's adcli (and the MIT SASL GSSAPI module it needs) into DIR
# for bench_kebtool_join's comparison, without installing it on the host:
# adcli is a peer tool used for that benchmark only.
set -euo pipefail
dir=${1:?usage: fetch-adcli.sh DIR}
mkdir -p "$dir/debs" && cd "$dir/debs"
apt-get download adcli libsasl2-modules-gssapi-mit >/dev/null 2>&1
for deb in *.deb; do dpkg -x "$deb" "$dir"; done
echo "adcli unpacked under $dir"
