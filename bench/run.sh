#!/usr/bin/env bash
# The updater benchmark, in one command:  bash bench/run.sh
#
# Builds update.exe (the windows preset) and the benchmark's own programs,
# sets up a Wine prefix of its own with a persistent wineserver (ended on
# exit), generates the trees and times the runs (bench/measure.py), then
# writes bench/RESULTS.md; then times the watched update's transaction (the
# kit's keep and settle around update.exe, bench/transaction.py) and adds its
# section. Takes several minutes.
#
# Settings (environment):
#   UPDATE_EXE        the update.exe to measure (default: build it, build/windows/update.exe)
#   BENCH_WORK        scratch directory (default /tmp/update-bench); the Wine prefix lives there and is kept
#   BENCH_RUNS        counted runs per variant on the app tree (default 21)
#   BENCH_LARGE_RUNS  counted runs per variant on the large tree (default 9)
#   BENCH_NOARG_RUNS  counted no-argument runs, and runs of the empty program (default 21)
#   BENCH_TRIALS      release-to-rename latency trials (default 20)
#   BENCH_SHAPES      trees to time (default app,large)
#   BENCH_RESULTS     where the results go (default bench/RESULTS.md)
#   BENCH_TX_ROUNDS   counted rounds of the transaction's benchmark (default 15)
#   BENCH_ONLY        "transaction": only the transaction's section, the rest of the results kept
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${BENCH_WORK:-/tmp/update-bench}"
bin="$work/bin"
mkdir -p "$bin"

# --- update.exe --------------------------------------------------------------
update_exe="${UPDATE_EXE:-}"
if [ -z "$update_exe" ]; then
  update_exe="$root/build/windows/update.exe"
  (
    cd "$root"
    [ -f build/windows/build.ninja ] || cmake --preset windows >/dev/null
    cmake --build --preset windows --target update >/dev/null
  ) || { echo "run.sh: building update.exe failed" >&2; exit 1; }
fi
[ -f "$update_exe" ] || { echo "run.sh: no update.exe at $update_exe" >&2; exit 1; }
update_exe="$(cd "$(dirname "$update_exe")" && pwd)/$(basename "$update_exe")"

# --- the benchmark's own programs ------------------------------------------
cxx=(x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -static -s -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
build() {  # build NAME [flags...]: bench/NAME.cpp -> $bin/NAME.exe when out of date
  local name="$1"
  shift
  if [ ! -f "$bin/$name.exe" ] || [ "$root/bench/$name.cpp" -nt "$bin/$name.exe" ] ||
     [ "$root/bench/start_app.h" -nt "$bin/$name.exe" ]; then
    "${cxx[@]}" "$@" -o "$bin/$name.exe" "$root/bench/$name.cpp"
  fi
}
build empty
build floor -municode
build latency -municode
build launch -municode

# The transaction's benchmark runs the kit's engine itself: it links the
# kit's static library of the windows build.
(
  cd "$root"
  [ -f build/windows/build.ninja ] || cmake --preset windows >/dev/null
  cmake --build --preset windows --target update_client >/dev/null
) || { echo "run.sh: building the kit failed" >&2; exit 1; }
kit_lib="$root/build/windows/libupdate_client.a"
if [ ! -f "$bin/transaction.exe" ] || [ "$root/bench/transaction.cpp" -nt "$bin/transaction.exe" ] ||
   [ "$kit_lib" -nt "$bin/transaction.exe" ]; then
  "${cxx[@]}" -municode -I"$root" -o "$bin/transaction.exe" "$root/bench/transaction.cpp" "$kit_lib" -lntdll
fi

# --- Wine --------------------------------------------------------------------
export UPDATE_WINEPREFIX="$work/wineprefix"
export WINELOADER=/usr/lib/wine/wine64
# A server left running in this prefix (an interrupted run) would make the
# start below fail.
WINEPREFIX="$UPDATE_WINEPREFIX" wineserver -k >/dev/null 2>&1 || true
# shellcheck source=../scripts/wine-env.sh
. "$root/scripts/wine-env.sh"
cleanup() {
  update_wine_stop
  rm -rf "$work"/run-* "$work"/template-* "$work"/noarg "$work"/latency
}
trap cleanup EXIT

# --- the measurement ----------------------------------------------------------
started=$(date +%s)
if [ "${BENCH_ONLY:-}" != transaction ]; then
  python3 "$root/bench/measure.py" \
    --bin "$bin" --update "$update_exe" --bat "$root/bench/update.bat" --work "$work" \
    --shapes "${BENCH_SHAPES:-app,large}" --runs "${BENCH_RUNS:-21}" --large-runs "${BENCH_LARGE_RUNS:-9}" \
    --noarg-runs "${BENCH_NOARG_RUNS:-21}" --trials "${BENCH_TRIALS:-20}" \
    --results "${BENCH_RESULTS:-$root/bench/RESULTS.md}"
fi
python3 "$root/bench/transaction.py" \
  --bin "$bin" --update "$update_exe" --work "$work" --rounds "${BENCH_TX_ROUNDS:-15}" \
  --results "${BENCH_RESULTS:-$root/bench/RESULTS.md}"
echo "run.sh: done in $(($(date +%s) - started)) s" >&2
