#!/usr/bin/env bash
# Shows one real update under Wine, handed over through the staging kit.
#
# build/demo is an install directory whose main application (the stand-in
# mirn.exe, version 1.0, built with the kit) runs: it starts as the authors'
# guide says (update_recover first, then the last outcome), holds its own
# executable file and data\settings.ini open without write sharing, stages
# version 2.0 of its files from a download directory through the kit
# (temporary name, flush, rename to "_new_" + name), checks what it staged
# and hands over, watched (update_hand_over_watched: a copy of
# update-stage.exe in the install directory starts the updater, with no
# console window and no inherited handle but the log, and waits for it), and
# ends about one second later. The updater waits for the old application to
# let go of its files, renames the staged files over them and starts the
# new version, whose output shows up in the log, followed by the watcher's
# line with the updater's exit status. Version 2.0 (built with the kit as
# well) starts the same way: its update_recover waits while the watcher
# still settles (every file is in place by then) and gives 0, and it prints
# the outcome of the update that installed it (update_last_outcome: done).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

UPDATE_SETUP_NODE=0 bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target update update_client update-stage
. scripts/wine-env.sh

# Two builds of the stand-in that tell their versions apart, made with the
# compiler of the windows preset.
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/windows/CMakeCache.txt)"
bin="$root/build/demo-bin"
mkdir -p "$bin"
"$cxx" -std=c++20 -O2 -municode -static -DSTANDIN_VERSION='"1.0"' -DSTANDIN_KIT -Iclient/api \
  tests/windows/standin/mirn.cpp build/windows/libupdate_client.a -lntdll -o "$bin/mirn-1.0.exe"
"$cxx" -std=c++20 -O2 -municode -static -DSTANDIN_VERSION='"2.0"' -DSTANDIN_KIT -Iclient/api \
  tests/windows/standin/mirn.cpp build/windows/libupdate_client.a -lntdll -o "$bin/mirn-2.0.exe"

demo="$root/build/demo"
download="$root/build/demo-download"
logs="$root/build/demo-logs"
rm -rf "$demo" "$download" "$logs"
mkdir -p "$demo/data/images" "$download/data/images" "$logs"
windows_path() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }

cp build/windows/update.exe build/windows/update-stage.exe "$demo/"
cp "$bin/mirn-1.0.exe" "$demo/mirn.exe"
printf 'version 1.0\n' >"$demo/readme.txt"
printf 'colour=blue\n' >"$demo/data/settings.ini"
printf 'old logo\n' >"$demo/data/images/logo.txt"
# Version 2.0 as it was downloaded, under the files' final names.
cp "$bin/mirn-2.0.exe" "$download/mirn.exe"
printf 'version 2.0\n' >"$download/readme.txt"
printf 'colour=green\n' >"$download/data/settings.ini"
printf 'new logo\n' >"$download/data/images/logo.txt"

show_tree() {
  (cd "$demo" && find . -type f | LC_ALL=C sort | while read -r f; do
    case "$f" in
      # The watcher's copy of update-stage.exe stays until the next watched hand-over.
      # The kit's folder: the watcher's lock and the last outcome (binary).
      ./_update_kit/*) printf '  %-34s %s bytes\n' "${f#./}" "$(stat -c %s "$f")" ;;
      *update.exe | *update-stage.exe | *update-watch-*.exe) printf '  %-34s %s bytes\n' "${f#./}" "$(stat -c %s "$f")" ;;
      *.exe) printf '  %-34s %s bytes, says "%s"\n' "${f#./}" "$(stat -c %s "$f")" \
               "$(grep -a -o 'mirn stand-in [0-9.]* ran' "$f" | head -1)" ;;
      *) printf '  %-34s %s\n' "${f#./}" "$(head -c 60 "$f" | tr '\n' ' ')" ;;
    esac
  done)
}

now_ms() { date +%s%3N; }

echo
echo "== install directory before (build/demo)"
show_tree

echo
echo "== the running application: mirn.exe 1.0 holds mirn.exe and data\\settings.ini, stages 2.0 through"
echo "   the kit from build/demo-download, hands over (watched) and ends about 1 s later"
record="$logs/new.record"
log="$logs/update.log"
started=$(now_ms)
set +e
(cd "$demo" && STANDIN_SLEEP_MS=1000 STANDIN_HOLD="$(windows_path "$demo/data/settings.ini")" \
  STANDIN_UPDATE_FROM="$(windows_path "$download")" STANDIN_UPDATE_LOG="$(windows_path "$log")" STANDIN_UPDATE_WATCHED=1 \
  STANDIN_RECORD="$(windows_path "$record")" STANDIN_ENV="hello from the demo" \
  wine mirn.exe >"$logs/old.stdout" 2>"$logs/old.stderr")
status=$?
set -e
ended=$(now_ms)
# The updater and the new version run on by themselves; wait for its record.
for _ in $(seq 200); do [ -f "$record" ] && break; sleep 0.1; done
for _ in $(seq 50); do
  grep -q 'mirn stand-in 2.0 ran' "$log" 2>/dev/null && grep -q '^updater exit status: ' "$log" && break
  sleep 0.1
done

echo "-- the old application ended after $((ended - started)) ms with status $status; its output:"
sed 's/^/   | /' "$logs/old.stdout"
echo "-- the hand-over's log (the updater's output, the new version's line and the watcher's):"
sed 's/^/   | /' "$log"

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

if grep -q 'mirn stand-in 2.0 ran' "$log" && grep -qx 'updater exit status: 0' "$log" && [ -f "$record" ] &&
  grep -q 'mirn 2.0: the last watched update: done' "$log"; then
  echo
  echo "== the update worked: mirn.exe 2.0 is installed and running"
else
  echo
  echo "== the new version did not report back" >&2
  exit 1
fi
