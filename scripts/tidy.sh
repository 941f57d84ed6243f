#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over update/, core/ and client/,
# their sources and their headers: each source of the host build's compile
# database (build/host), and the sources that only the Windows build compiles
# (the Windows layers, the entries, the allocation functions, the test hooks)
# with the windows-clang build's database when that build has been
# configured. Needs the host build configured first. Exits non-zero on any
# finding.
set -euo pipefail
cd "$(dirname "$0")/.."

# The C++ sources in update/, core/ and client/ of a compile database, minus
# those of others.
sources() {
  python3 - "$@" <<'PY'
import json, os, sys
# Relative to the tree, so that a tree that itself lies in a directory named
# update/ (a clone's usual name) does not bring in every file.
def ours(file):
    relative = os.path.relpath(file, os.getcwd()).replace("\\", "/")
    return relative.startswith(("update/", "core/", "client/")) and relative.endswith(".cpp")
def files(path):
    with open(path) as f:
        return {e["file"] for e in json.load(f) if ours(e["file"])}
chosen = files(sys.argv[1])
for other in sys.argv[2:]:
    chosen -= files(other)
print("\n".join(sorted(chosen)))
PY
}

# clang-tidy for each file, in parallel; its "N warnings generated" lines
# count the compiler warnings it keeps to itself. The headers it reports on
# are this tree's own, named from the tree's root.
header_filter="^$(pwd | sed 's/[][\.*^$+?(){}|]/\\&/g')/(update|core|client)/.*\.h$"
tidy() {
  local database="$1"
  shift
  printf '%s\n' "$@" | xargs -r -P "$(nproc)" -n 1 clang-tidy -p "$database" --quiet --header-filter="$header_filter" 2>&1 |
    { grep -v '^[0-9]* warnings\? generated\.$' || true; }
}

host=build/host/compile_commands.json
windows=build/windows-clang/compile_commands.json
if [ ! -f "$host" ]; then
  echo "tidy: no $host; configure the host preset first" >&2
  exit 1
fi
mapfile -t host_files < <(sources "$host")
echo "tidy: ${#host_files[@]} files with the host build's compile commands"
tidy build/host "${host_files[@]}"
if [ -f "$windows" ]; then
  mapfile -t windows_files < <(sources "$windows" "$host")
  echo "tidy: ${#windows_files[@]} files with the windows-clang build's compile commands"
  tidy build/windows-clang "${windows_files[@]}"
fi
echo "tidy: clean"
