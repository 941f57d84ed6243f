/* mirn.exe, a Win32 application that updates itself through the kit: the
 * whole update, start-up included. The authors' guide quotes the lines
 * between each "guide:" mark and the next "guide: end" (the test command
 * checks that it quotes them as they are here, and counts them).
 *
 * At its start it finishes or waits out an update, tells its user how the
 * last one ended and, after a failed one, drops what is still staged. Else
 * it fetches the feed's release; when that staged a new version it hands
 * over and exits, and the updater starts it again. Then it would run (its
 * windows and message loop). A real application fetches on a thread of its
 * own, or while its user works, and hands over when its user quits.
 *
 * The feed's address and public key are the author's own (the key's line as
 * update-stage.exe keygen wrote it); the test command writes its own into
 * its copy of the program. */
#include <wchar.h>
#include <windows.h>

#include "update_client.h"

/* Laid out for the guide's 100 columns. */
/* clang-format off */
/* guide: feed */
/* The feed: the folder that holds stable.json, and keygen's line. */
static const wchar_t FEED_URL[] = L"https://updates.example.com/mirn/";
static const wchar_t FEED_KEY[] = L"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEY8m6siufaGabC2Xjfpi4Ke8VSq"
                                  L"mrssYAkZ3+mRm8B0QUt9NB9Ude8CJVYb+6mJjDqoiYtPc9LUAa0+H1E8DsTg==";
/* guide: end */
/* clang-format on */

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
  /* guide: end */

  /* guide: update */
  /* After a failed update: no new attempt in this run, and what is still
     staged goes. Else the feed's release: with a new version staged, hand
     over and exit at once (the updater waits until this process has let go
     of its files). */
  struct update_fetch_result fetched = {.size = sizeof fetched};
  if (wcsstr(command_line, L"--update-failed="))
    update_discard_staged(dir, NULL);
  else if (update_fetch(dir, FEED_URL, FEED_KEY, NULL, &fetched) == 0 && !fetched.up_to_date)
    return update_hand_over_watched(dir, L"mirn.exe", log) == 0 ? 0 : run();
  /* guide: end */
  return run();
}
