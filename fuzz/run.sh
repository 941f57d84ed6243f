#!/usr/bin/env bash
# Builds the fuzz targets (clang++ -fsanitize=fuzzer,address,undefined, in
# build/fuzz) and runs each of them for a while, all at once.
#
#   bash fuzz/run.sh                 a short run: 8 s per target (scripts/test.sh)
#   bash fuzz/run.sh --long          10 minutes per target
#   bash fuzz/run.sh --time 60       60 s per target
#   bash fuzz/run.sh --build-only    builds, runs nothing
#   bash fuzz/run.sh utf_fuzz ...    only these targets
#
# Each target keeps its corpus in build/fuzz/corpus/<target> between runs.
# A target that finds a failing input stops; the input is saved as
# build/fuzz/artifacts/<target>/crash-* and the run's log is printed. Exits
# non-zero when any target failed or the build did.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${UPDATE_FUZZ_BUILD:-$root/build/fuzz}"
seconds=8
build_only=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --long) seconds=600 ;;
    --time) seconds="$2"; shift ;;
    --build-only) build_only=1 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

cxx="${UPDATE_FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || true)}"
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ not found (Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

mkdir -p "$out"
echo "== fuzz: building in $out"
if ! cmake -S "$root/fuzz" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >"$out.configure.log" 2>&1; then
  cat "$out.configure.log" >&2
  exit 1
fi
cmake --build "$out" || exit 1
[ $build_only -eq 1 ] && exit 0

if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$out"/*_fuzz; do targets+=("$(basename "$exe")"); done
fi

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  "$out/$t" "$out/corpus/$t" -dict="$root/fuzz/paths.dict" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" \
    >"$out/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$')"
    echo "== fuzz: $t passed (${runs:-?} inputs in ${seconds}s)"
  else
    failed=$((failed + 1))
    echo "== fuzz: $t FAILED; log $out/$t.log:" >&2
    tail -n 40 "$out/$t.log" >&2
  fi
done
passed=$(( ${#targets[@]} - failed ))
echo "fuzz: ${passed} passed, ${failed} failed"
[ $failed -eq 0 ]
