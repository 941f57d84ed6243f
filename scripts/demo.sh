#!/usr/bin/env bash
# Shows one update under Wine: builds update.exe and the stand-in main
# application, lays out an install directory with staged "_new_" files in
# build/demo, runs `update.exe mirn.exe` there and shows the directory before
# and after, the updater's output and status, and how the main application
# was started.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target update mirn
. scripts/wine-env.sh

demo="$root/build/demo"
record="$root/build/demo-launch.record"
rm -rf "$demo" "$record"
mkdir -p "$demo/data/images"
cp build/windows/update.exe build/windows/mirn.exe "$demo/"
cp build/windows/mirn.exe "$demo/_new_mirn.exe"
printf 'version 1\n' >"$demo/readme.txt"
printf 'version 2\n' >"$demo/_new_readme.txt"
printf 'colour=blue\n' >"$demo/data/settings.ini"
printf 'colour=green\n' >"$demo/data/_new_settings.ini"
printf 'old logo\n' >"$demo/data/images/logo.txt"
printf 'new logo\n' >"$demo/data/images/_new_logo.txt"

show_tree() {
  (cd "$demo" && find . -type f | LC_ALL=C sort | while read -r f; do
    case "$f" in
      *.exe) printf '  %-32s %s bytes\n' "${f#./}" "$(stat -c %s "$f")" ;;
      *) printf '  %-32s %s\n' "${f#./}" "$(head -c 60 "$f" | tr '\n' ' ')" ;;
    esac
  done)
}

echo
echo "== install directory before (build/demo)"
show_tree

echo
echo "== wine update.exe mirn.exe"
set +e
(cd "$demo" && STANDIN_RECORD="Z:${record//\//\\}" STANDIN_ENV="hello from the demo" \
  wine update.exe mirn.exe >"$root/build/demo.stdout" 2>"$root/build/demo.stderr")
status=$?
set -e
# The main application runs on by itself; wait for its record.
for _ in $(seq 100); do [ -f "$record" ] && break; sleep 0.1; done
echo "-- exit status: $status"
echo "-- standard output (the main application inherits it):"
sed 's/^/   | /' "$root/build/demo.stdout"
echo "-- standard error:"
sed 's/^/   | /' "$root/build/demo.stderr"
echo
echo "== how the main application was started"
if [ -f "$record" ]; then
  python3 - "$record" <<'PY'
import sys
text = open(sys.argv[1], "rb").read().decode("utf-16-le", "replace")
for entry in filter(None, text.split("\0")):
    key, _, value = entry.partition("=")
    print(f"  {key:18} {value}")
PY
else
  echo "  (no record: the main application did not start)"
fi

echo
echo "== install directory after"
show_tree
