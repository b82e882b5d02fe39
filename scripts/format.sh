#!/usr/bin/env bash
# Applies .clang-format to the tracked C and C++ sources (lib, the programs,
# tests, benchmarks). With --check it changes nothing and lists the files
# that would change (exit status 1 when there are any).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format.sh: clang-format is not installed" >&2; exit 2; }
files() {
  git ls-files -z -- lib kebcd kebtool login tests bench |
    grep -zE '\.(c|cc|cpp|h|hpp)$'
}
if [ "${1:-}" = --check ]; then
  status=0
  while IFS= read -r -d '' f; do
    if ! clang-format --style=file "$f" | cmp -s - "$f"; then
      echo "$f"
      status=1
    fi
  done < <(files)
  exit $status
fi
files | xargs -0 -r -P "$(nproc)" -n 16 clang-format --style=file -i
