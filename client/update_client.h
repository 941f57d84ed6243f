/* The staging kit: the application's half of an update by update.exe.
 *
 * An application (or its installer) stages each new file through the kit
 * and then hands over to the updater and exits. The kit writes every new
 * file under a temporary name beside the file it replaces, flushes it,
 * checks it and only then gives it its staged name ("_new_" + name) in one
 * rename, so that a crash at any moment leaves either the old staged file
 * or the new one, never a torn one; it starts the updater with nothing of
 * the application's but an optional log.
 *
 * C11, usable from C++; built as the static library update_client and as
 * update_client.dll, which exports exactly these functions. Strings are
 * NUL-terminated UTF-16. Every function but update_stage_abort returns a
 * Win32 error code, 0 (ERROR_SUCCESS) on success; the codes each one can
 * return are listed with it. Codes that come from Windows itself are passed
 * on unchanged (for example ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
 * ERROR_DISK_FULL), and every function can return ERROR_NOT_ENOUGH_MEMORY
 * and ERROR_INTERNAL_ERROR (Windows answered a query as it never does, or
 * the kit met a fault of its own; it never ends the calling process or
 * writes to its standard streams).
 *
 * Checks on every string argument, before anything is touched:
 *   ERROR_INVALID_PARAMETER      a null pointer or an empty string (where
 *                                one is not allowed)
 *   ERROR_FILENAME_EXCED_RANGE   longer than 32,767 units, alone or joined
 *                                to the install directory
 *   ERROR_NO_UNICODE_TRANSLATION an unpaired surrogate
 * and on the install directory:
 *   ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND  it does not exist
 *   ERROR_DIRECTORY              it is not a directory
 *
 * The functions may be called from several threads, on different stages.
 */
#ifndef UPDATE_CLIENT_H
#define UPDATE_CLIENT_H

#include <stddef.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One file being staged: from update_stage_begin until update_stage_commit
 * or update_stage_abort, which both end it. */
typedef struct update_stage update_stage;

/* Starts staging a new version of `target`, a path relative to
 * `install_dir` such as L"bin\\core.dll" (`\` or `/` between the pieces).
 * Creates a temporary file "_stage_{16 hex digits}.tmp" in the target's
 * directory and sets *stage. On failure *stage is NULL and nothing is left.
 *   ERROR_INVALID_PARAMETER      `stage` is NULL (or see above)
 *   ERROR_BAD_PATHNAME           `target` is absolute (a drive, a UNC
 *                                name, a leading `\`), or has an empty,
 *                                "." or ".." piece
 *   ERROR_INVALID_NAME           a piece holds a character Windows allows
 *                                in no file name (< > : " | ? * or a
 *                                control character), ends in a dot or a
 *                                space, or begins with "_new_" (a staged
 *                                name, which the updater would install as
 *                                it stands)
 *   ERROR_FILENAME_EXCED_RANGE   the staged name "_new_" + name would be
 *                                longer than 255 units
 *   ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
 *                                the target or a directory on the way does
 *                                not exist: the updater only renames over
 *                                existing files, so a file that is new in
 *                                this version is not staged (write it
 *                                under its final name)
 *                                (ERROR_PATH_NOT_FOUND also when a piece on
 *                                the way is a file)
 *   ERROR_DIRECTORY_NOT_SUPPORTED the target is a directory
 *   ERROR_REPARSE_POINT_ENCOUNTERED a directory on the way is a link or
 *                                junction: the kit never writes outside the
 *                                install directory
 *   ERROR_BUSY                   the target is update.exe in the install
 *                                directory itself, which the updater cannot
 *                                replace while it runs
 *   any code of CreateFileW or of bcrypt.dll (as a Win32 code) */
DWORD update_stage_begin(const wchar_t* install_dir, const wchar_t* target, update_stage** stage);

/* Appends `size` bytes to the temporary file. A failure deletes the
 * temporary file; the stage must still be ended (abort, or commit, which
 * then returns the same code).
 *   ERROR_INVALID_PARAMETER      `stage` is NULL, or `data` is NULL with a
 *                                size other than 0
 *   the code of a failed write (ERROR_DISK_FULL ...), also on every later
 *   call for the same stage */
DWORD update_stage_write(update_stage* stage, const void* data, size_t size);

/* Flushes the temporary file to disk, compares its SHA-256 with
 * `expected_sha256` (32 bytes; NULL checks nothing), closes it and renames
 * it to "_new_" + name in one rename with write-through, replacing an
 * older staged file of the same target. Ends the stage whatever it returns;
 * on failure the temporary file is deleted and an older staged file stays
 * as it was.
 *   ERROR_INVALID_PARAMETER      `stage` is NULL
 *   ERROR_INVALID_DATA           the hash differs
 *   an earlier write's code; a code of FlushFileBuffers, of bcrypt.dll or
 *   of MoveFileExW (ERROR_ACCESS_DENIED when another process holds the
 *   older staged file) */
DWORD update_stage_commit(update_stage* stage, const unsigned char* expected_sha256);

/* Deletes the temporary file and ends the stage. NULL does nothing. */
void update_stage_abort(update_stage* stage);

/* Stages `target` with the content of the file `source` (any path, any
 * volume; it is only read): begin, write, commit.
 *   the codes of update_stage_begin, write and commit; a code of opening or
 *   reading `source` (ERROR_FILE_NOT_FOUND when it does not exist) */
DWORD update_stage_file(const wchar_t* install_dir, const wchar_t* target, const wchar_t* source,
                        const unsigned char* expected_sha256);

/* Deletes every staged file ("_new_" + name) and every temporary file of
 * the kit below the install directory, so that an abandoned attempt is
 * never installed by the next run. Links and junctions are not followed: a
 * directory link is not entered, a file link with a staged name is deleted
 * as a link. A staged directory is left alone (the kit never makes one). Goes on after
 * a failure and returns the first one (a directory that cannot be listed
 * is passed over); *removed (when not NULL) is the
 * number of files deleted either way.
 *   a code of listing a directory or of DeleteFileW (ERROR_SHARING_VIOLATION
 *   or ERROR_ACCESS_DENIED when a process holds one of the files) */
DWORD update_discard_staged(const wchar_t* install_dir, DWORD* removed);

/* Starts install_dir\update.exe with `app_name` (the main application,
 * relative to the install directory, such as L"mirn.exe") as its one
 * argument, quoted by the Windows rules when needed; an empty `app_name`
 * starts it without an argument (it then installs nothing and starts
 * mirn.exe). Its current directory is the install directory; it gets no
 * console window (CREATE_NO_WINDOW) and inherits no handle of the caller's
 * but the log's. With `log_path` its standard output and error are that
 * file, opened for appending (created when missing) and readable while it
 * is written; without it the updater gets no standard handle of the
 * caller's (Windows leaves them null; Wine gives it those of the console
 * without a window that CREATE_NO_WINDOW makes). Returns once
 * the updater's process runs; the caller then closes its files below the
 * install directory and exits, since the updater waits for them.
 *
 * The restarted application inherits from the updater: the caller's
 * environment, the install directory as its current directory, and the log
 * (or no handle of the caller's) as its standard output and error; no
 * other handle of the caller's reaches it.
 *   ERROR_INVALID_PARAMETER      `app_name` is NULL (or see above)
 *   ERROR_FILE_NOT_FOUND         there is no update.exe in the install
 *                                directory
 *   a code of opening the log (CreateFileW), of the attribute list that
 *   names the log as the one inherited handle, or of CreateProcessW (Wine
 *   refuses an updater path over 260 units) */
DWORD update_hand_over(const wchar_t* install_dir, const wchar_t* app_name, const wchar_t* log_path);

/* Looks at the install directory as the updater's run with `app_name` as
 * its argument would, before anything is installed: the application first,
 * then every staged entry in the order the run meets them (the updater's
 * own walk). Returns 0 when nothing is wrong, or the code of the first
 * problem with one line naming its path in `problem` (cut to fit
 * `problem_size` units, always NUL-terminated; `problem` may be NULL when
 * `problem_size` is 0). Touches nothing.
 *   ERROR_BAD_ARGUMENTS          the application does not exist (without an
 *                                `app_name`: there is no mirn.exe)
 *   ERROR_BAD_PATHNAME           the application lies outside the install
 *                                directory
 *   ERROR_NOT_SUPPORTED          (a warning) staged files but an empty
 *                                `app_name`: the updater would install none
 *   ERROR_FILE_NOT_FOUND         a staged file without a target
 *   ERROR_DIRECTORY_NOT_SUPPORTED a staged file whose target is a
 *                                directory, or a staged directory
 *   ERROR_BUSY                   a staged update.exe in the install
 *                                directory (ship it as update.exe.next)
 *   ERROR_INVALID_NAME           a file named just "_new_", or a staged file
 *                                whose target has a staged name itself
 *   a code of listing a directory (the run would stop at it) or of looking
 *   at a target
 *   ERROR_INVALID_PARAMETER      `app_name` is NULL, or `problem` is NULL
 *                                with a size (or see above); `problem` is
 *                                then empty */
DWORD update_check_staged(const wchar_t* install_dir, const wchar_t* app_name, wchar_t* problem, size_t problem_size);

/* A hand-over that is watched: update_check_staged first (a problem refuses
 * the hand-over and returns its code, nothing is started); then a copy of
 * install_dir\update-stage.exe in the user's temporary directory
 * ("update-watch-{16 hex digits}.exe", so that it holds no file of the
 * install directory) is started without a console window, without any
 * handle of the caller's and in that directory, and returns once it runs.
 * The watcher starts the updater as update_hand_over does with `log_path`
 * (required), waits for it and appends to the log, each as one whole line:
 *   "still waiting for {target}" every 10 s in which the log gained no line
 *     while the updater waits, with " (held by {name} (pid {id}), ...)" when
 *     the Restart Manager names the processes that hold it;
 *   "updater exit status: N" once it has ended (decimal; an exception code
 *     as 0x%08X);
 *   "renamed {dir}\update.exe.next over {dir}\update.exe" when that file
 *     lies in the install directory: the updater's process has ended, so
 *     this is the way to ship a new updater ("could not rename ...: {error}"
 *     when it fails);
 * and when the status is not 0 it starts the application itself, as the
 * updater would have (same current directory and standard handles), with
 * the one argument "--update-failed=N" ("could not start {app}: {error}"
 * when that fails). Copies of earlier watched hand-overs whose watchers
 * have ended are deleted first; the watcher cannot delete its own.
 *   the codes of update_check_staged
 *   ERROR_INVALID_PARAMETER      `app_name` or `log_path` is NULL or
 *                                `log_path` is empty (or see above)
 *   ERROR_FILE_NOT_FOUND         there is no update.exe or no
 *                                update-stage.exe in the install directory
 *   a code of GetTempPathW, of writing the copy or of CreateProcessW */
DWORD update_hand_over_watched(const wchar_t* install_dir, const wchar_t* app_name, const wchar_t* log_path);

#ifdef __cplusplus
}
#endif

#endif /* UPDATE_CLIENT_H */
