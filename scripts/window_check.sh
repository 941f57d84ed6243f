#!/usr/bin/env bash
# The watcher's window under Xvfb: the Windows tests that need an X display
# (tests/windows/kit_window_test.cpp: the window found and read by another
# program, Esc pressed in it with xdotool, no window for a fast update, the
# window brought to the front by update_recover), which skip themselves in
# ctest's run without a display. Their screenshot of the window is left in
# build/windows/progress-window.png (docs/window.png is a copy). Runs on a
# free display, its own Wine server, and leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
  bash scripts/setup.sh
  cmake --preset windows >/dev/null
  cmake --build --preset windows >/dev/null
  # xvfb-run picks a free display number and ends Xvfb with the script.
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --inside
fi

. scripts/wine-env.sh
# Without a window manager Wine draws the windows' frames and captions
# itself, so that the screenshot shows the title.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f </dev/null >/dev/null 2>&1 || true
out=build/windows/window-check.log
status=0
(cd build/windows && wine windows_tests.exe --gtest_filter='KitWindowTest.*' --gtest_color=no) >"$out" 2>&1 || status=$?
cat "$out"
if grep -q '\[  SKIPPED \]' "$out"; then
  echo "window_check: tests were skipped although a display is there" >&2
  status=1
fi
exit $status
