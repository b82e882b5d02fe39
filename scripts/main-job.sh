#!/usr/bin/env bash
# The main job on a throwaway domain: installs the packages, builds keb,
# starts a throwaway Samba AD domain controller in private namespaces, and
# in its client namespace runs what an administrator runs on a fresh host:
# installs keb, joins the domain, lists the cached users and groups, looks a
# directory user up through the system, and leaves the domain again. The
# host's /etc, network and clock are untouched: everything the transcript
# shows happens in the client namespace's private copies.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || { echo "main-job: run as root (no sudo on this machine)" >&2; exit 1; }
  exec sudo bash "$0" "$@"
fi
bash scripts/setup-deps.sh
echo "main-job: building keb (log in build/main-job-build.log)"
mkdir -p build
if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build/release -j "$(nproc)"; } >build/main-job-build.log 2>&1; then
  tail -40 build/main-job-build.log; exit 1
fi
exec tests/support/domain/run-suite bash "$(pwd)/scripts/main-job-client.sh" "$(pwd)/build/release"
