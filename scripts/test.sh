#!/usr/bin/env bash
# Builds both presets and runs both test suites: the host tests (logic
# against the in-memory Windows, ASan+UBSan) and the Windows tests (the real
# update.exe under Wine). Exits non-zero when anything fails; leaves nothing
# running.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

status=0
step() {
  echo "== $*"
  "$@" || { echo "== FAILED: $*" >&2; status=1; }
}

# ctest starts and ends the Wine server itself (fixtures wine_start and
# wine_stop); the trap only makes sure of it when this script is cut short.
. scripts/wine-env.sh || exit 1

if cmake --preset host && cmake --build --preset host; then
  step ctest --preset host
else
  echo "== FAILED: host build" >&2
  status=1
fi

if cmake --preset windows && cmake --build --preset windows; then
  step ctest --preset windows
else
  echo "== FAILED: windows build" >&2
  status=1
fi

if [ $status -eq 0 ]; then echo "== all tests passed"; else echo "== some steps failed" >&2; fi
exit $status
