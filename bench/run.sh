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
#   BENCH_PARTS       what to measure (default updater,watched,transaction): the updater's runs
#                     (bench/measure.py, which rewrites the results), the watched hand-over against
#                     the plain one (bench/watched.cpp, bench/watch_phases.cpp,
#                     bench/count_requests.py), and the kit's keep and settle around one updater run
#                     (bench/transaction.cpp, bench/transaction.py); the last two replace or append
#                     their sections of the results
#   BENCH_WATCHED_TRIALS  hand-overs of each kind (default 11)
#   BENCH_TX_ROUNDS   counted rounds of the transaction's benchmark (default 15)
#   BENCH_SETTLE_ROUNDS  counted rounds of the settle's benchmark (default 9); the part "settle"
#                     (not in the default parts): the watched hand-over without and after a prepare
#                     against the plain one on 2,000 and 10,000 files, to the new version's first line
#                     and its update_recover, and staging 2,000 small files against copying them
#                     (bench/settle.py, bench/settle.cpp, bench/recovering.cpp, bench/stage_many.cpp)
#                     the part "fetch" (not in the default parts): a release of 2,000 files (100 changed)
#                     and one of a 200 MB file, published and served by nginx on loopback, fetched
#                     by update-stage.exe fetch and update_fetch against curl (bench/fetch.py,
#                     bench/fetch_call.cpp, bench/winhttp_get.cpp); needs nginx and curl (installed here when missing, as root)
#   BENCH_FETCH_ROUNDS  counted rounds of the fetch's benchmark (default 7)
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
parts="${BENCH_PARTS:-updater,watched,transaction}"
kit_dir="$root/build/windows"
if [[ ",$parts," == *,watched,* ]]; then
  # The kit as the watched hand-over's measurement uses it: the DLL, the
  # command, and the static library the step timing links.
  (
    cd "$root"
    [ -f build/windows/build.ninja ] || cmake --preset windows >/dev/null
    cmake --build --preset windows --target update update_client update_client_dll update-stage >/dev/null
  ) || { echo "run.sh: building the kit failed" >&2; exit 1; }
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
if [[ ",$parts," == *,watched,* ]]; then
  build watched -municode
  build started -municode
  if [ ! -f "$bin/watch_phases.exe" ] || [ "$root/bench/watch_phases.cpp" -nt "$bin/watch_phases.exe" ] ||
     [ "$kit_dir/libupdate_client.a" -nt "$bin/watch_phases.exe" ]; then
    "${cxx[@]}" -municode -I"$root" -DUNICODE -D_UNICODE -o "$bin/watch_phases.exe" "$root/bench/watch_phases.cpp" \
      "$kit_dir/libupdate_client.a" -lntdll
  fi
fi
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
results="${BENCH_RESULTS:-$root/bench/RESULTS.md}"
if [[ ",$parts," == *,updater,* ]]; then
  python3 "$root/bench/measure.py" \
    --bin "$bin" --update "$update_exe" --bat "$root/bench/update.bat" --work "$work" \
    --shapes "${BENCH_SHAPES:-app,large}" --runs "${BENCH_RUNS:-21}" --large-runs "${BENCH_LARGE_RUNS:-9}" \
    --noarg-runs "${BENCH_NOARG_RUNS:-21}" --trials "${BENCH_TRIALS:-20}" \
    --results "$results"
fi
if [[ ",$parts," == *,watched,* ]]; then
  win() { echo "Z:${1//\//\\}"; }  # a Linux path as Wine's drive Z: names it
  kit_args=("$(win "$kit_dir/update_client.dll")" "$(win "$update_exe")" "$(win "$kit_dir/update-stage.exe")"
            "$(win "$bin/started.exe")")
  rm -rf "$work/watched" "$work/phases"
  "$WINELOADER" "$bin/watched.exe" "${kit_args[@]}" "$(win "$work/watched")" "${BENCH_WATCHED_TRIALS:-11}" \
    >"$work/watched.txt" || { echo "run.sh: bench/watched.exe failed" >&2; cat "$work/watched.txt" >&2; exit 1; }
  "$WINELOADER" "$bin/watch_phases.exe" "$(win "$work/phases")" "${BENCH_WATCHED_TRIALS:-11}" >"$work/phases.txt" ||
    { echo "run.sh: bench/watch_phases.exe failed" >&2; exit 1; }
  # One marked trial under a server of its own that logs every request.
  update_wine_stop
  rm -rf "$work/watched"
  wineserver -f -d2 2>"$work/requests.log" &
  server=$!
  sleep 1
  wineboot </dev/null >/dev/null 2>&1  # the services start here, not during the trial
  "$WINELOADER" "$bin/watched.exe" "${kit_args[@]}" "$(win "$work/watched")" 1 --mark >"$work/marked.txt" ||
    { echo "run.sh: the marked trial failed" >&2; exit 1; }
  wineserver -k >/dev/null 2>&1 || true
  wait "$server" || true
  python3 "$root/bench/count_requests.py" "$work/requests.log" >"$work/counts.txt"
  python3 "$root/bench/watched_report.py" "$results" "$work/watched.txt" "$work/phases.txt" "$work/counts.txt"
  rm -rf "$work/watched" "$work/phases" "$work/requests.log"
fi
if [[ ",$parts," == *,transaction,* ]]; then
  python3 "$root/bench/transaction.py" \
    --bin "$bin" --update "$update_exe" --work "$work" --rounds "${BENCH_TX_ROUNDS:-15}" \
    --results "$results"
fi
if [[ ",$parts," == *,settle,* ]]; then
  (
    cd "$root"
    [ -f build/windows/build.ninja ] || cmake --preset windows >/dev/null
    cmake --build --preset windows --target update update_client_dll update-stage >/dev/null
  ) || { echo "run.sh: building the kit failed" >&2; exit 1; }
  build settle -municode
  build recovering -municode
  build stage_many -municode
  python3 "$root/bench/settle.py" \
    --bin "$bin" --update "$update_exe" --kit "$kit_dir" --work "$work/settle" \
    --rounds "${BENCH_SETTLE_ROUNDS:-9}" --results "$results"
fi
if [[ ",$parts," == *,fetch,* ]]; then
  if ! command -v curl >/dev/null || [ ! -x /usr/sbin/nginx ]; then
    apt-get install -y --no-install-recommends curl nginx >/dev/null ||
      { echo "run.sh: curl and nginx are needed (apt-get install curl nginx)" >&2; exit 1; }
  fi
  (
    cd "$root"
    [ -f build/windows/build.ninja ] || cmake --preset windows >/dev/null
    cmake --build --preset windows --target update_client_dll update-stage -- -j3 >/dev/null
  ) || { echo "run.sh: building the kit failed" >&2; exit 1; }
  build fetch_call -municode
  if [ ! -f "$bin/winhttp_get.exe" ] || [ "$root/bench/winhttp_get.cpp" -nt "$bin/winhttp_get.exe" ]; then
    "${cxx[@]}" -municode -o "$bin/winhttp_get.exe" "$root/bench/winhttp_get.cpp" -lwinhttp -lbcrypt
  fi
  python3 "$root/bench/fetch.py" \
    --bin "$bin" --kit "$kit_dir" --update "$update_exe" --work "$work/fetch" \
    --rounds "${BENCH_FETCH_ROUNDS:-7}" --results "$results"
  rm -rf "$work/fetch"
fi
echo "run.sh: done in $(($(date +%s) - started)) s" >&2
