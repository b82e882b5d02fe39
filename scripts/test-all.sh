#!/usr/bin/env bash
# The test command: installs what is missing, builds the release and the
# sanitizer flavours, runs every unit test in both, the domain tests against a
# throwaway Samba domain, and the fuzz targets. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" != 0 ] && [ -z "${CI:-}" ] && command -v sudo >/dev/null; then
  exec sudo --preserve-env=CI bash "$0" "$@"
fi
root=$(pwd)
jobs=$(nproc)

bash scripts/setup-deps.sh

build() {  # build DIR CMAKE-ARGS...  (every warning fails the build here)
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DKEB_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build/release -DCMAKE_BUILD_TYPE=Release
build build/asan -DCMAKE_BUILD_TYPE=Debug -DKEB_SANITIZE=ON -DKEB_BENCH=OFF

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
echo "== unit tests (release)"
ctest --test-dir build/release -L unit -j "$jobs" --output-on-failure || status=1
echo "== unit tests (asan/ubsan)"
ctest --test-dir build/asan -L unit -j "$jobs" --output-on-failure || status=1

echo "== domain tests (release, throwaway Samba domain)"
if [ "$(id -u)" = 0 ]; then
  ctest --test-dir build/release -L domain -j 4 --output-on-failure --no-tests=ignore || status=1
  echo "== domain tests (asan/ubsan)"
  LSAN_OPTIONS=suppressions=$root/tests/support/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS} \
    ctest --test-dir build/asan -L domain -j 4 --output-on-failure --no-tests=ignore || status=1
else
  echo "domain tests need root: skipped"
  [ -n "${CI:-}" ] && status=1
fi

if [ -d tests/fuzz ]; then
  echo "== fuzz targets (clang, libFuzzer, asan/ubsan)"
  build build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DKEB_FUZZ=ON -DKEB_SANITIZE=ON -DKEB_TESTS=OFF -DKEB_BENCH=OFF
  ctest --test-dir build/fuzz -L fuzz -j "$jobs" --output-on-failure --no-tests=ignore || status=1
fi

exit $status
