#!/usr/bin/env bash
# Builds every preset and runs every test suite: the host tests (logic
# against the in-memory Windows, ASan+UBSan), the Windows tests (the real
# update.exe under Wine) of the GCC and the clang build, the Node package's
# tests, the console-window check and the window's tests under Xvfb, the
# checks of the release package, the layout, the guide's examples and
# clang-tidy.
# Exits non-zero when anything fails; leaves nothing running.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

status=0
# Each step with the seconds it took (docs/development.md gives them).
step() {
  local started=$SECONDS
  echo "== $*"
  "$@" || { echo "== FAILED: $*" >&2; status=1; }
  echo "== $(( SECONDS - started )) s: $*"
}

# ctest starts and ends the Wine server itself (fixtures wine_start and
# wine_stop); the trap only makes sure of it when this script is cut short.
# wine-env.sh also sets a UTF-8 locale when none is in force (a fresh
# machine has none), for every step from here on: without it Wine cannot
# make the files with non-ASCII names that some tests make.
. scripts/wine-env.sh || exit 1

started=$SECONDS
if cmake --preset host && cmake --build --preset host; then
  echo "== $(( SECONDS - started )) s: the host build"
  step ctest --preset host
else
  echo "== FAILED: host build" >&2
  status=1
fi

# A short run of every fuzz target (8 s each, all at once); its own build
# in build/fuzz. Longer runs: bash fuzz/run.sh --long.
step bash fuzz/run.sh

started=$SECONDS
if cmake --preset windows && cmake --build --preset windows; then
  echo "== $(( SECONDS - started )) s: the windows build"
  step ctest --preset windows
else
  echo "== FAILED: windows build" >&2
  status=1
fi

# The same program and Windows tests built by clang++ and lld (PDB symbols),
# under a Wine prefix of that build's own.
started=$SECONDS
if cmake --preset windows-clang && cmake --build --preset windows-clang; then
  echo "== $(( SECONDS - started )) s: the windows-clang build"
  step ctest --preset windows-clang
else
  echo "== FAILED: windows-clang build" >&2
  status=1
fi

# The Node package under Wine with the Windows node.exe and the DLL of the
# windows build: streams into stages, the event loop while 200 MB are
# staged, watched hand-overs from a node.exe application; tsc over its
# types and the README's examples (about 20 s; a Wine prefix of its own).
step bash tests/node/run.sh build/windows

# Under Xvfb: no console window shows when a GUI application hands over
# through the kit (and one does without CREATE_NO_WINDOW, for the record).
step bash scripts/console_check.sh

# Under Xvfb: the watcher's window, found, read, cancelled with Esc and
# brought to the front by another program; its screenshot in build/windows.
step bash scripts/window_check.sh

# The release package (the updater and the staging kit): two builds of HEAD
# from two clones give the same bytes, its files run under Wine and name
# their frames, a C program builds against the kit, signing verifies, bad
# input stops cleanly (about 50 s).
step bash tests/release/release_test.sh

# The layout of .clang-format on every C and C++ file.
step bash scripts/format.sh

# Every constant, type and struct of the platform headers compared with the
# Windows SDK by their Windows implementations.
step bash scripts/check_win_constants.sh

# The guide's table of periods as the kit's (client/base/periods.h).
step bash scripts/check_periods.sh

# The code that the guide and the Node package's README quote as the
# example applications (examples/) have it, and the author's lines counted.
step bash scripts/check_examples.sh

# clang-tidy over update/ with the compile commands of the host and
# windows-clang builds.
step bash scripts/tidy.sh

if [ $status -eq 0 ]; then echo "== all tests passed"; else echo "== some steps failed" >&2; fi
exit $status
