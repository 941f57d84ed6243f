# The Wine environment of the Windows tests and the demo.
#
# Sourced (". scripts/wine-env.sh"): exports WINEPREFIX (the tree's own
# prefix, shared by its Windows builds: build/wineprefix unless
# UPDATE_WINEPREFIX says otherwise), WINEDEBUG and WINEDLLOVERRIDES, creates the prefix if it is missing, starts
# a persistent wineserver and ends it when the sourcing shell exits (an EXIT
# trap; a caller with its own EXIT trap calls update_wine_stop from it).
#
# Run ("bash scripts/wine-env.sh start|stop"): the same set-up without the
# trap, or the end of the server; ctest uses these as its fixture.
#
# Both make sure of a UTF-8 locale (LC_ALL=C.UTF-8 unless the one in force
# is UTF-8 already): Wine maps file names to Linux ones in the locale's
# character set, and without one (no locale set, as in `env -i` or on a
# fresh minimal Debian) it cannot make a file whose name goes beyond ASCII.
# C.UTF-8 is built into glibc (Debian 12 has it without the locales package).

_update_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

update_utf8_locale() {
  [ "$(locale charmap 2>/dev/null)" = UTF-8 ] && return 0
  if [ "$(LC_ALL=C.UTF-8 locale charmap 2>/dev/null)" = UTF-8 ]; then
    export LC_ALL=C.UTF-8
  else
    echo "wine-env: no UTF-8 locale: C.UTF-8 is missing here (see locale -a), and without a UTF-8 locale Wine" \
      "cannot make files with non-ASCII names: the tests that make such names will fail" >&2
  fi
}
update_utf8_locale
export WINEPREFIX="${UPDATE_WINEPREFIX:-$_update_root/build/wineprefix}"
export WINEDEBUG=-all
# No Mono or Gecko: the tests need neither, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Creates the prefix once; a prefix whose creation was cut short is made anew.
update_wine_prefix() {
  [ -f "$WINEPREFIX/.update-ready" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.update-ready" ]; then
      echo "wine-env: creating the Wine prefix $WINEPREFIX" >&2
      rm -rf "$WINEPREFIX"
      wineboot -i </dev/null >/dev/null 2>&1 || { echo "wine-env: wineboot failed" >&2; exit 1; }
      # Without a registered debugger a crashing test program just ends with
      # its exception code instead of waiting for winedbg.
      wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /f </dev/null >/dev/null 2>&1 || true
      wineserver -w </dev/null >/dev/null 2>&1
      touch "$WINEPREFIX/.update-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
}

# The server outlives this script: it must hold none of the caller's streams,
# or whoever reads them (ctest) would wait for it.
# A server that is already running may not be a persistent one, so it is
# ended first. Wine's background services are started here too: the first
# program of a session starts them, and they would keep that program's
# streams open (ctest would wait for them).
update_wine_start() {
  update_wine_prefix || return 1
  update_wine_stop
  wineserver -p </dev/null >/dev/null 2>&1 || { echo "wine-env: wineserver -p failed" >&2; return 1; }
  wineboot </dev/null >/dev/null 2>&1 || { echo "wine-env: wineboot failed" >&2; return 1; }
}

update_wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -eu
  case "${1:-}" in
    start) update_wine_start ;;
    stop) update_wine_stop ;;
    *) echo "usage: bash scripts/wine-env.sh start|stop  (or source it)" >&2; exit 2 ;;
  esac
else
  update_wine_start || return 1
  trap update_wine_stop EXIT
fi
