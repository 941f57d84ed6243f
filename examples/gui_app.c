/* mirn.exe, a Win32 application that updates itself through the kit: the
 * whole update, start-up included. The authors' guide quotes the lines
 * between each "guide:" mark and the next "guide: end" (the test command
 * checks that it quotes them as they are here, and counts them).
 *
 * At its start it finishes or waits out an update, tells its user how the
 * last one ended and, after a failed one, drops what is still staged. Then
 * it would run (its windows and message loop); once it has the new
 * version's files it stages them, hands over and exits, and the updater
 * starts it again.
 *
 * Until the kit can fetch a release from a feed, the new app.dat comes from
 * a file the application downloaded itself, named on its command line:
 *   mirn.exe --update-from=C:\Users\me\Downloads\app.dat */
#include <wchar.h>
#include <windows.h>

#include "update_client.h"

/* The application itself: its windows and its message loop (this one has
   none and ends at once). */
static int run(void) { return 0; }

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
  (void)instance;
  (void)previous;
  (void)show;
  /* guide: start-up */
  wchar_t dir[MAX_PATH], log[MAX_PATH + 16];
  GetModuleFileNameW(NULL, dir, MAX_PATH); /* the install directory: this program's own */
  *wcsrchr(dir, L'\\') = L'\0';
  wcscat(wcscpy(log, dir), L"\\update.log");
  DWORD code = update_recover(dir, L"mirn.exe", log);
  /* A watcher finishes a stopped update, or an update runs (its window is
     in front now): exit at once, without a window of its own. */
  if (code == ERROR_SUCCESS_RESTART_REQUIRED || code == ERROR_BUSY) return 0;
  struct update_outcome outcome = {.size = sizeof outcome};
  if (update_take_outcome(dir, &outcome) == 0 && outcome.result != UPDATE_OUTCOME_DONE)
    MessageBoxW(NULL, L"The update did not finish; this is the old version.", L"Mirn", MB_OK);
  /* After a failed update: no new attempt in this run, and what is still
     staged goes. */
  const wchar_t* failed = wcsstr(command_line, L"--update-failed=");
  if (failed) update_discard_staged(dir, NULL);
  /* guide: end */

  /* guide: fetch */
  /* Until update_fetch takes this place: the file named after --update-from=
     (14 characters). */
  const wchar_t* download = wcsstr(command_line, L"--update-from=");
  if (failed || !download || update_stage_file(dir, L"app.dat", download + 14, NULL)) return run();
  /* guide: end */

  /* guide: hand-over */
  /* Exit at once: the updater waits until this process has let go of its files. */
  return update_hand_over_watched(dir, L"mirn.exe", log) == 0 ? 0 : run();
  /* guide: end */
}
