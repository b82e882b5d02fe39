#!/usr/bin/env bash
# The installed public headers are C: a C program that includes every one of
# them builds against the installed libkeb.so.1 without a warning and runs.
set -eu
build=${1:?build directory}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR="$work/root" cmake --install "$build" >/dev/null
prefix="$work/root/opt/keb"
{
  for h in "$prefix"/include/keb/*.h; do echo "#include <keb/$(basename "$h")>"; done
  cat <<'C'
#include <stdio.h>
int main(void) {
    kebcache_t *cache = NULL;
    if (kebcache_init(&cache, "/nonexistent", 1) != 0) return 1;
    kebcache_deinit(cache);
    return libkeb_is_valid_int("123") == 1 ? 0 : 1;
}
C
} > "$work/use.c"
# A library built with the sanitizers needs their runtime in the program.
san=
grep -q '^KEB_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && san="-fsanitize=address,undefined"
# Built as an integrator does, through the installed keb.pc (its prefix moved
# to where this check installed it).
pc="$prefix/lib/pkgconfig/keb.pc"
[ -f "$pc" ] || { echo "FAIL: no $pc installed"; exit 1; }
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --define-variable=prefix="$prefix" --cflags --libs keb)
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror $san "$work/use.c" $flags -o "$work/use"
"$work/use"
echo "C interface ok: $(ls "$prefix"/include/keb | wc -l) headers"
