#!/usr/bin/env bash
# Shows one real update under Wine.
#
# build/demo is an install directory whose main application (the stand-in
# mirn.exe, version 1.0) is still running: it holds its own executable file
# and data\settings.ini open without write sharing and ends after about one
# second. New versions are staged beside the files they replace, among them
# a version 2.0 build of mirn.exe. `update.exe mirn.exe` is started at once:
# it waits for the old application to let go of its files, renames the
# staged files over them and starts the new version, whose output shows up
# in the updater's own standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target update
. scripts/wine-env.sh

# Two builds of the stand-in that tell their versions apart, made with the
# compiler of the windows preset.
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/windows/CMakeCache.txt)"
bin="$root/build/demo-bin"
mkdir -p "$bin"
for version in 1.0 2.0; do
  "$cxx" -std=c++20 -O2 -municode -static -DSTANDIN_VERSION="\"$version\"" \
    tests/windows/standin/mirn.cpp -o "$bin/mirn-$version.exe"
done

demo="$root/build/demo"
logs="$root/build/demo-logs"
rm -rf "$demo" "$logs"
mkdir -p "$demo/data/images" "$logs"
windows_path() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }

cp build/windows/update.exe "$demo/"
cp "$bin/mirn-1.0.exe" "$demo/mirn.exe"
cp "$bin/mirn-2.0.exe" "$demo/_new_mirn.exe"
printf 'version 1.0\n' >"$demo/readme.txt"
printf 'version 2.0\n' >"$demo/_new_readme.txt"
printf 'colour=blue\n' >"$demo/data/settings.ini"
printf 'colour=green\n' >"$demo/data/_new_settings.ini"
printf 'old logo\n' >"$demo/data/images/logo.txt"
printf 'new logo\n' >"$demo/data/images/_new_logo.txt"

show_tree() {
  (cd "$demo" && find . -type f | LC_ALL=C sort | while read -r f; do
    case "$f" in
      *update.exe) printf '  %-32s %s bytes\n' "${f#./}" "$(stat -c %s "$f")" ;;
      *.exe) printf '  %-32s %s bytes, says "%s"\n' "${f#./}" "$(stat -c %s "$f")" \
               "$(grep -a -o 'mirn stand-in [0-9.]* ran' "$f" | head -1)" ;;
      *) printf '  %-32s %s\n' "${f#./}" "$(head -c 60 "$f" | tr '\n' ' ')" ;;
    esac
  done)
}

now_ms() { date +%s%3N; }

echo
echo "== install directory before (build/demo)"
show_tree

echo
echo "== the running application: mirn.exe 1.0, holding mirn.exe and data\\settings.ini for ~1 s"
(cd "$demo" && STANDIN_SLEEP_MS=1000 STANDIN_HOLD="$(windows_path "$demo/data/settings.ini")" \
  STANDIN_READY="$(windows_path "$logs/old.ready")" \
  wine mirn.exe >"$logs/old.stdout" 2>"$logs/old.stderr") &
old_app=$!
for _ in $(seq 200); do [ -f "$logs/old.ready" ] && break; sleep 0.05; done
[ -f "$logs/old.ready" ] || { echo "demo: the old application did not start" >&2; exit 1; }
echo "-- it runs"

echo
echo "== wine update.exe mirn.exe   (started while the old version still runs)"
record="$logs/new.record"
started=$(now_ms)
set +e
(cd "$demo" && STANDIN_RECORD="$(windows_path "$record")" STANDIN_ENV="hello from the demo" \
  wine update.exe mirn.exe >"$logs/update.stdout" 2>"$logs/update.stderr")
status=$?
set -e
ended=$(now_ms)
wait "$old_app" || true
# The new version runs on by itself; wait for its record.
for _ in $(seq 100); do [ -f "$record" ] && break; sleep 0.1; done

echo "-- the old application ended; its output:"
sed 's/^/   | /' "$logs/old.stdout"
echo "-- the updater ended after $((ended - started)) ms with status $status"
echo "-- the updater's standard output (the new version inherits it and writes the last line):"
sed 's/^/   | /' "$logs/update.stdout"
echo "-- the updater's standard error:"
sed 's/^/   | /' "$logs/update.stderr"

echo
echo "== how the new version was started"
if [ -f "$record" ]; then
  python3 - "$record" <<'PY'
import sys
text = open(sys.argv[1], "rb").read().decode("utf-16-le", "replace")
for entry in filter(None, text.split("\0")):
    key, _, value = entry.partition("=")
    print(f"  {key:18} {value}")
PY
else
  echo "  (no record: the new version did not start)"
fi

echo
echo "== install directory after"
show_tree

if grep -q 'mirn stand-in 2.0 ran' "$logs/update.stdout"; then
  echo
  echo "== the update worked: mirn.exe 2.0 is installed and running"
else
  echo
  echo "== the new version did not report back" >&2
  exit 1
fi
