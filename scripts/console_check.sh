#!/usr/bin/env bash
# Whether a console window shows while the updater waits, when a GUI
# application (the stand-in kit_gui.exe, which has no console) hands over:
# through update_hand_over (CREATE_NO_WINDOW), through
# update_hand_over_watched (the watcher and the updater it starts), and by a
# CreateProcessW of its own without CREATE_NO_WINDOW. Runs under Xvfb on a free
# display, lists the top-level windows (xwininfo) and takes a screenshot of
# each case into build/console-check, and fails when a hand-over of the kit
# shows a window. Leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target update mirn kit_gui update_client_dll update-stage >/dev/null

out="$root/build/console-check"
rm -rf "$out"
mkdir -p "$out"

if [ "${1:-}" != "--inside" ]; then
  # xvfb-run picks a free display number and ends Xvfb with the script.
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --inside
fi

. scripts/wine-env.sh
windows_path() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }
# The top-level windows that show, one line each, without the root's own.
windows() { xwininfo -root -tree | grep -E '^ {5}0x' | grep -v '(has no name)' || true; }

windows >"$out/before.txt"
status=0
for mode in kit watched plain; do
  install="$out/$mode"
  mkdir -p "$install"
  cp build/windows/update.exe build/windows/mirn.exe build/windows/update-stage.exe "$install/"
  printf 'old\n' >"$install/app.dat"
  printf 'new\n' >"$install/_new_app.dat"
  (cd build/windows && STANDIN_RECORD="$(windows_path "$install/record")" \
    wine kit_gui.exe "$mode" "$(windows_path "$install")" mirn.exe "$(windows_path "$install/app.dat")" 4000 \
    >"$out/$mode.stdout" 2>&1) &
  gui=$!
  # The updater waits for app.dat while the GUI application holds it.
  sleep 2.5
  windows >"$out/$mode-windows.txt"
  import -window root "$out/$mode.png" 2>/dev/null || true
  wait "$gui" || true
  for _ in $(seq 100); do [ -f "$install/record" ] && break; sleep 0.1; done
  new_windows="$(comm -13 <(sort "$out/before.txt") <(sort "$out/$mode-windows.txt") || true)"
  echo "== $mode hand-over: the updater $( [ -f "$install/record" ] && echo "restarted the application" || echo "did not restart the application")"
  if [ -n "$new_windows" ]; then
    echo "   windows that showed while it waited:"
    printf '%s\n' "$new_windows" | sed 's/^ */   | /'
  else
    echo "   no window showed while it waited"
  fi
  if [ -f "$install/update.log" ]; then sed 's/^/   log | /' "$install/update.log"; fi
  [ -f "$install/record" ] || status=1
  if [ "$mode" != plain ] && [ -n "$new_windows" ]; then status=1; fi
done
echo "== screenshots and window lists in build/console-check"
exit $status
