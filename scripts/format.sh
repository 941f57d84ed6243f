#!/usr/bin/env bash
# Checks the layout of .clang-format on every C and C++ file the tree
# tracks (but core/unicode_tables.cpp, which tools/gen_unicode_tables.py
# writes), and names each file laid out otherwise; with --fix, applies it.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' '*.c' ':!core/unicode_tables.cpp')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run -Werror "${files[@]}" 2>/dev/null; then
  for file in "${files[@]}"; do
    clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || echo "format: $file is not laid out as .clang-format says (bash scripts/format.sh --fix)" >&2
  done
  exit 1
fi
echo "format: ${#files[@]} files laid out as .clang-format says"
