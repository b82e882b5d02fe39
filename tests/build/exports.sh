#!/usr/bin/env bash
# libkeb.so.1 exports exactly what its installed headers declare with
# KEB_EXPORT, every name at version KEB_1: nothing undeclared (a global
# `hash`, codec or template code would interpose on other libraries' names)
# and nothing declared missing (a program would not link).
set -eu
build=${1:?build directory}
src=$(cd "$(dirname "$0")/../.." && pwd)
lib=$(find "$build/lib" -maxdepth 1 -name 'libkeb.so.1*' -type f | head -n1)
[ -n "$lib" ] || { echo "no libkeb.so.1 under $build/lib"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The headers as the library's own build sees them (KEB_EXPORT expanded,
# macros that declare codec families included).
for h in "$src"/lib/*/include/keb/*.h; do echo "#include <keb/$(basename "$h")>"; done > "$work/all.c"
incs=$(for d in "$src"/lib/*/include; do printf -- '-I%s ' "$d"; done)
# shellcheck disable=SC2086
cc -E -P -DKEB_BUILDING_LIBRARY=1 $incs -I/usr/include/heimdal "$work/all.c" > "$work/all.i"
python3 - "$work/all.i" > "$work/declared" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
names = set()
for decl in re.findall(r'visibility\s*\(\s*"default"\s*\)\s*\)\s*\)([^;{]*)', text):
    m = re.search(r"([A-Za-z_]\w*)\s*[\(\[]", decl)
    if m: names.add(m.group(1))
print("\n".join(sorted(names)))
PY
objdump -T "$lib" | awk '$2 == "g" && $4 != "*UND*" && $(NF-1) != "Base" {print $(NF-1), $NF}' > "$work/dynsym"
status=0
if awk '$1 != "KEB_1"' "$work/dynsym" | grep -q .; then
  echo "FAIL: exports outside version KEB_1:"; awk '$1 != "KEB_1"' "$work/dynsym"; status=1
fi
awk '$1 == "KEB_1" && $2 != "KEB_1" {print $2}' "$work/dynsym" | sort -u > "$work/exported"
if comm -13 "$work/declared" "$work/exported" | grep -q .; then
  echo "FAIL: exported but declared in no public header:"; comm -13 "$work/declared" "$work/exported"; status=1
fi
if comm -23 "$work/declared" "$work/exported" | grep -q .; then
  echo "FAIL: declared KEB_EXPORT but not exported:"; comm -23 "$work/declared" "$work/exported"; status=1
fi
[ $status = 0 ] && echo "exports ok: $(wc -l < "$work/exported") names at KEB_1"
exit $status
