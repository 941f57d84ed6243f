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
 * Every path argument (the install directory, a source, a log) is then made
 * a full path (GetFullPathNameW; a relative one is the caller's, relative to
 * its current directory), so that it names the same file in every process
 * the kit starts; a code of GetFullPathNameW when that fails. On the install
 * directory:
 *   ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND  it does not exist
 *   ERROR_DIRECTORY              it is not a directory
 *   a code of looking at it (CreateFileW, GetFileInformationByHandleEx)
 * and on an application name (relative to the install directory):
 *   ERROR_BAD_PATHNAME           it is drive-relative: a drive letter and a
 *                                colon not followed by `\` or `/`
 *                                ("C:mirn.exe" names a file relative to
 *                                that drive's current directory in the
 *                                caller's process only)
 *
 * The kit loads bcrypt.dll and rstrtmgr.dll from the system directory only
 * (never from beside the program or its current directory), when it first
 * needs them: ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND where that fails.
 *
 * The functions may be called from several threads, on different stages.
 */
#ifndef UPDATE_CLIENT_H
#define UPDATE_CLIENT_H

#include <stddef.h>
#include <stdint.h>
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
 * A piece given by its short (8.3) name, such as L"LONGNA~1.DLL", is staged
 * under the name the directory lists (the long one), which the updater's
 * walk meets; that name must pass the checks below as well. The stage
 * computes the SHA-256 of what is written, so that update_stage_commit can
 * compare it; update_stage_begin_unhashed computes none.
 *   ERROR_INVALID_PARAMETER      `stage` is NULL (or see above)
 *   ERROR_BAD_PATHNAME           `target` is absolute (a drive, a UNC
 *                                name, a leading `\`), or has an empty,
 *                                "." or ".." piece
 *   ERROR_INVALID_NAME           a piece holds a character Windows allows
 *                                in no file name (< > : " | ? * or a
 *                                control character), ends in a dot or a
 *                                space, begins with "_new_" (a staged
 *                                name, which the updater would install as
 *                                it stands), or is a device name: CON, PRN,
 *                                AUX, NUL, COM0-COM9, LPT0-LPT9, COM or LPT
 *                                with a superscript 1, 2 or 3, in any case,
 *                                alone or before an extension, with or
 *                                without spaces before it (L"nul.txt",
 *                                L"AUX .ini"): Windows opens the device for
 *                                such a name, and the updater's rename onto
 *                                it fails part-way through the update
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
 *   a code of looking at the target or a directory on its way
 *   (FindFirstFileW)
 *   any code of CreateFileW or of bcrypt.dll (as a Win32 code)
 *   ERROR_BUSY                   a watched update of the install directory
 *                                runs (from its hand-over until its settle
 *                                has ended): nothing is changed */
DWORD update_stage_begin(const wchar_t* install_dir, const wchar_t* target, update_stage** stage);

/* The same as update_stage_begin, but the stage computes no SHA-256: for a
 * caller that will commit with NULL, which then stages at the speed of the
 * writes alone. Its commit checks no hash; one given a digest fails with
 * ERROR_INVALID_PARAMETER.
 *   the codes of update_stage_begin
 *   ERROR_BUSY                   a watched update of the install directory
 *                                runs (from its hand-over until its settle
 *                                has ended): nothing is changed */
DWORD update_stage_begin_unhashed(const wchar_t* install_dir, const wchar_t* target, update_stage** stage);

/* Appends `size` bytes to the temporary file. A failure deletes the
 * temporary file (as update_stage_abort does); the stage must still be
 * ended (abort, or commit, which then returns the same code).
 *   ERROR_INVALID_PARAMETER      `stage` is NULL, or `data` is NULL with a
 *                                size other than 0
 *   the code of a failed write (ERROR_DISK_FULL ...) or of hashing what was
 *   written (bcrypt.dll), also on every later call for the same stage */
DWORD update_stage_write(update_stage* stage, const void* data, size_t size);

/* Flushes the temporary file to disk, compares the SHA-256 of what was
 * written with `expected_sha256` (32 bytes; NULL checks nothing), closes it
 * and renames it to "_new_" + name in one rename with write-through,
 * replacing an older staged file of the same target. Ends the stage
 * whatever it returns; on failure the temporary file is deleted (as
 * update_stage_abort does) and an older staged file stays as it was.
 *   ERROR_INVALID_PARAMETER      `stage` is NULL, or a digest is given to a
 *                                stage of update_stage_begin_unhashed
 *   ERROR_INVALID_DATA           the hash differs
 *   an earlier write's code; a code of FlushFileBuffers, of bcrypt.dll or
 *   of MoveFileExW (ERROR_ACCESS_DENIED when another process holds the
 *   older staged file)
 *   ERROR_BUSY                   a watched update of the install directory
 *                                runs (from its hand-over until its settle
 *                                has ended): nothing is changed */
DWORD update_stage_commit(update_stage* stage, const unsigned char* expected_sha256);

/* Deletes the temporary file and ends the stage. NULL does nothing. A
 * temporary file that cannot be deleted (another process holds it) stays
 * under its temporary name, which the updater never installs;
 * update_discard_staged deletes it. */
void update_stage_abort(update_stage* stage);

/* Stages `target` with the content of the file `source` (any path, any
 * volume; it is only read): begin, write, commit. With a NULL
 * `expected_sha256` no hash is computed (update_stage_begin_unhashed).
 *   the codes of update_stage_begin, write and commit; a code of opening or
 *   reading `source` (ERROR_FILE_NOT_FOUND when it does not exist)
 *   ERROR_BUSY                   a watched update of the install directory
 *                                runs (from its hand-over until its settle
 *                                has ended): nothing is changed */
DWORD update_stage_file(const wchar_t* install_dir, const wchar_t* target, const wchar_t* source,
                        const unsigned char* expected_sha256);

/* Stages a new updater: the content of the file `source` as
 * install_dir\update.exe.next, which the watched hand-over's watcher renames
 * over update.exe once the updater has ended. As update_stage_file does it:
 * a temporary file "_stage_{16 hex digits}.tmp" in the install directory,
 * written, flushed, its SHA-256 compared with `expected_sha256` (32 bytes;
 * NULL checks none and computes none), then checked to be a 64-bit Windows
 * program (an "MZ" header, the "PE" signature, machine x64, a PE32+
 * optional header, an executable image and not a DLL, and a file as long
 * as its sections), closed and renamed to update.exe.next with
 * write-through, replacing an older one. On failure the temporary file is
 * deleted (as update_stage_abort does) and an older update.exe.next stays
 * as it was.
 *   ERROR_INVALID_PARAMETER      `source` is NULL (or see above)
 *   ERROR_DIRECTORY_NOT_SUPPORTED update.exe.next is a directory
 *   ERROR_INVALID_DATA           the hash differs
 *   ERROR_BAD_EXE_FORMAT         the file is not a 64-bit Windows program
 *   a code of opening or reading `source`, of creating or writing the
 *   temporary file, of FlushFileBuffers, of bcrypt.dll or of MoveFileExW
 *   ERROR_BUSY                   a watched update of the install directory
 *                                runs (from its hand-over until its settle
 *                                has ended): nothing is changed */
DWORD update_stage_updater(const wchar_t* install_dir, const wchar_t* source, const unsigned char* expected_sha256);

/* Stages a file that the old version does not have, so that a watched
 * update (update_hand_over_watched) moves the install from the old file set
 * to the new one: the content of `source` (any path, any volume; it is only
 * read) is written as update_stage_file writes a staged file (a temporary
 * file "_stage_{16 hex digits}.tmp", written, flushed, its SHA-256 compared
 * with `expected_sha256`, 32 bytes, NULL checks none and computes none,
 * closed and renamed with write-through), but into the kit's folder
 * (install_dir\_update_kit\pending, created when missing), where nothing
 * of the old version looks; then it is recorded there durably. Nothing
 * appears at `target` before the hand-over. The watcher places the file at
 * `target` only after the updater has succeeded; a rollback takes it back
 * to the kit's folder, still staged, so that handing over again is a retry.
 * `target` is checked as update_stage_begin checks it (relative, no empty,
 * "." or ".." piece, no device name, no "_new_" name, short names of the
 * directories on the way read as their long names, no link on the way),
 * and:
 *   - every directory on the way must exist: the kit places files, the
 *     application creates (and removes) directories itself;
 *   - the target must not exist in the install: a file that the old version
 *     has is staged as a replacement (update_stage_file);
 *   - staging the same target again (ASCII case ignored) replaces the
 *     content in one rename; the file keeps the name of the first call;
 *   - a removal of the same target recorded earlier stays: it deletes
 *     nothing while the target does not exist, so the new file is placed.
 * On failure the temporary file is deleted and what was staged or recorded
 * before for the target stays as it was (a content that cannot be deleted
 * after its record failed stays in the kit's folder without a record, never
 * placed, until update_discard_staged). The kit's folder, once made, stays.
 *   ERROR_INVALID_PARAMETER      `source` is NULL (or see above)
 *   ERROR_BAD_PATHNAME, ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE,
 *   ERROR_REPARSE_POINT_ENCOUNTERED  as for update_stage_begin; and
 *                                ERROR_INVALID_NAME for a name of the kit's
 *                                own files: "_stage_{16 hex digits}.tmp",
 *                                or in the install directory itself
 *                                update.exe.next (update_stage_updater) or
 *                                "update-watch-{16 hex digits}.exe"
 *   ERROR_ACCESS_DENIED          the target lies in the kit's folder
 *                                (_update_kit)
 *   ERROR_PATH_NOT_FOUND         a directory on the way does not exist (or
 *                                is a file)
 *   ERROR_FILE_EXISTS            the target exists
 *   ERROR_DIRECTORY_NOT_SUPPORTED a directory has the target's name
 *   ERROR_DIRECTORY              install_dir\_update_kit or its pending
 *                                folder is a file (and
 *                                ERROR_REPARSE_POINT_ENCOUNTERED when it is
 *                                a link or junction)
 *   ERROR_INVALID_DATA           the hash differs
 *   a code of looking at the target or a directory on its way
 *   (FindFirstFileW); of making the kit's folder (CreateDirectoryW,
 *   FindFirstFileW); of reading an earlier record of the target
 *   (CreateFileW, ReadFile); of opening or reading `source`; of creating,
 *   writing or flushing the temporary file or the record (CreateFileW,
 *   WriteFile, FlushFileBuffers, DeleteFileW of a record's temporary file a
 *   stop left), of bcrypt.dll or of MoveFileExW
 *   ERROR_BUSY                   a watched update of the install directory
 *                                runs (from its hand-over until its settle
 *                                has ended): nothing is changed */
DWORD update_stage_new_file(const wchar_t* install_dir, const wchar_t* target, const wchar_t* source,
                            const unsigned char* expected_sha256);

/* Records that the new version drops `target`, a file of the install: a
 * watched update deletes it once the update is done (after the updater has
 * succeeded and every new file is placed); a rollback keeps it, and the
 * record stays for the retry. The record is written durably into
 * install_dir\_update_kit\pending (created when missing); the file itself
 * is not touched. `target` is checked as update_stage_begin checks it (its
 * short name is read as its long one), and:
 *   - the target must exist: a name that names nothing is refused (nothing
 *     recorded), so that a misspelled name does not pass unseen; a caller
 *     whose file may be gone already passes over ERROR_FILE_NOT_FOUND;
 *   - only files are dropped: the application removes directories itself;
 *   - the last call for a target decides: a new file staged for it
 *     (update_stage_new_file) is taken back (its record, then its content,
 *     deleted), and when the target does not exist that is all this call
 *     does; recording the same removal again changes nothing;
 *   - a staged replacement of the same target ("_new_" + name) is not
 *     touched: update_check_staged reports the two together as a problem.
 * On failure nothing is recorded; a new file of the target may have been
 * taken back already. A new file's content that cannot be deleted after
 * its record was stays in the kit's folder, never placed, until
 * update_discard_staged. The kit's folder, once made, stays.
 *   ERROR_BAD_PATHNAME, ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE,
 *   ERROR_REPARSE_POINT_ENCOUNTERED, ERROR_ACCESS_DENIED
 *                                as for update_stage_new_file
 *   ERROR_FILE_NOT_FOUND         the target does not exist and no new file
 *                                of that name was staged
 *   ERROR_PATH_NOT_FOUND         a directory on the way does not exist (or
 *                                is a file)
 *   ERROR_DIRECTORY_NOT_SUPPORTED the target is a directory
 *   ERROR_BUSY                   the target is update.exe in the install
 *                                directory itself
 *   ERROR_DIRECTORY              install_dir\_update_kit or its pending
 *                                folder is a file (and
 *                                ERROR_REPARSE_POINT_ENCOUNTERED when it is
 *                                a link or junction)
 *   a code of looking at the target or a directory on its way
 *   (FindFirstFileW); of deleting a new file's record (DeleteFileW); of
 *   making the kit's folder (CreateDirectoryW, FindFirstFileW); of writing
 *   the record (DeleteFileW of its temporary file a stop left, CreateFileW,
 *   WriteFile, FlushFileBuffers, MoveFileExW)
 *   ERROR_BUSY                   a watched update of the install directory
 *                                runs (from its hand-over until its settle
 *                                has ended): nothing is changed */
DWORD update_stage_removal(const wchar_t* install_dir, const wchar_t* target);

/* Reads a SHA-256 written as 64 hexadecimal digits (either case, nothing
 * before, between or after them) into `digest`, which is written only on
 * success. Reads no further than the 65th unit.
 *   ERROR_INVALID_PARAMETER      `hex` or `digest` is NULL, or `hex` is
 *                                anything but 64 hexadecimal digits */
DWORD update_sha256_from_hex(const wchar_t* hex, unsigned char digest[32]);

/* Deletes every staged file ("_new_" + name) and every temporary file of
 * the kit below the install directory, and update.exe.next in the install
 * directory itself, so that an abandoned attempt is never installed by the
 * next run, and every file of install_dir\_update_kit\pending: the records
 * of new and dropped files (update_stage_new_file, update_stage_removal)
 * and the new files' contents, and what a fetch left in the kit's folder
 * (update_fetch): its downloads (install_dir\_update_kit\downloads) and
 * the fetched manifest (fetched.json), which the next watched update would
 * otherwise record as installed; each counted as a file deleted (the
 * folders stay). Links and junctions are not followed: a
 * directory link is not entered, a file link with a staged name is deleted
 * as a link. A staged directory is left alone (the kit never makes one). Goes on after
 * a failure and returns the first one (a directory that cannot be listed
 * is passed over); *removed (when not NULL) is the
 * number of files deleted either way.
 *   ERROR_BUSY                   a watched update of the install directory
 *                                runs, or one left its journal
 *                                (install_dir\_update_kit\journal): its
 *                                staged files are half of it, and nothing
 *                                is deleted until the next watcher has
 *                                finished it
 *   a code of reading the journal (ERROR_INVALID_DATA for one that is torn
 *   or not the kit's), with nothing deleted
 *   a code of listing a directory or of DeleteFileW (ERROR_SHARING_VIOLATION
 *   or ERROR_ACCESS_DENIED when a process holds one of the files) */
DWORD update_discard_staged(const wchar_t* install_dir, DWORD* removed);

/* Starts install_dir\update.exe with `app_name` (the main application,
 * relative to the install directory, such as L"mirn.exe") as its one
 * argument, quoted by the Windows rules when needed; an empty `app_name`
 * starts it without an argument (it then installs nothing and starts
 * mirn.exe). Its current directory is the install directory; it gets no
 * console window (CREATE_NO_WINDOW) and inherits no handle of the caller's
 * but the log's. Returns once the updater's process runs; the caller then
 * closes its files below the install directory and exits, since the updater
 * waits for them.
 *
 * An application that is a batch script (.bat, .cmd) whose full path holds
 * a % is refused, and nothing is started: cmd.exe expands %VAR% even inside
 * quotation marks, so a variable that another process set in the
 * environment (HKCU\Environment needs no elevation) could make it run
 * another script (see update_check_staged):
 *   ERROR_INVALID_NAME           the application is such a script
 *
 * The log: with `log_path` the updater's standard output and error are that
 * file, opened here, once, for appending only (readable, writable and
 * deletable by others while it is written) and handed to the updater as a
 * handle; without it the updater gets no standard handle of the caller's
 * (Windows leaves them null; Wine gives it those of the console without a
 * window that CREATE_NO_WINDOW makes). The name is opened as it is, never
 * following a link: an existing file is appended to, a missing one created
 * as a new file (the target of a link to nothing is never created), which
 * stays, empty, when the hand-over then fails. A log that is no plain file
 * of its own is refused, and nothing is started:
 *   ERROR_REPARSE_POINT_ENCOUNTERED  a symbolic link, a junction or any
 *                                other reparse point, dangling or not (Wine
 *                                shows a Linux symbolic link to a file as
 *                                that file: only one to nothing is refused
 *                                there)
 *   ERROR_BAD_FILE_TYPE          no file on disk: NUL, CON, a pipe
 *   ERROR_DIRECTORY_NOT_SUPPORTED a directory
 *   ERROR_TOO_MANY_LINKS         a file with more than one hard link
 *   a code of CreateFileW (ERROR_PATH_NOT_FOUND for a folder that does not
 *   exist, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION) or of looking at
 *   the open file (GetFileType, GetFileInformationByHandleEx,
 *   GetFileInformationByHandle)
 * A log of an elevated hand-over lies in a folder that only the same
 * account, elevated, can write (README.txt, "Security").
 *
 * A caller that runs in a job (a launcher's, a service wrapper's, an IDE's,
 * which may kill every process in it when it ends) starts the updater
 * outside it (CREATE_BREAKAWAY_FROM_JOB), so that the update goes on after
 * the caller has exited:
 *   ERROR_PROCESS_IN_JOB         the caller's job does not let a process
 *                                leave it (no JOB_OBJECT_LIMIT_BREAKAWAY_OK);
 *                                nothing is started, and the application,
 *                                still running, can tell its user
 *
 * The restarted application inherits from the updater: the caller's
 * environment, the install directory as its current directory, and the log
 * (or no handle of the caller's) as its standard output and error; no
 * other handle of the caller's reaches it.
 *
 * New and dropped files (update_stage_new_file, update_stage_removal) are
 * placed and deleted by the watcher of update_hand_over_watched only; the
 * updater alone would install the staged files and leave the install half
 * new, so this hand-over refuses while any is recorded:
 *   ERROR_NOT_SUPPORTED          a record of a new or dropped file is in
 *                                install_dir\_update_kit\pending: nothing is
 *                                started (hand over watched, or discard)
 *   a code of listing that folder (FindFirstFileW, FindNextFileW)
 *   ERROR_INVALID_PARAMETER      `app_name` is NULL (or see above)
 *   ERROR_FILE_NOT_FOUND         there is no update.exe in the install
 *                                directory
 *   the codes of the log and of the job above; a code of duplicating the
 *   log's handle (DuplicateHandle), of the attribute list that names the log
 *   as the one inherited handle, of IsProcessInJob or of
 *   CreateProcessW (Wine refuses an updater path over 260 units)
 *   ERROR_BUSY                   a watched update of the install directory
 *                                runs (from its hand-over until its settle
 *                                has ended): nothing is changed */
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
 *   ERROR_INVALID_NAME           the application is a batch script (.bat,
 *                                .cmd) whose full path holds a %, the
 *                                install directory's part included: cmd.exe
 *                                would expand the %...% in its name even
 *                                inside quotation marks, so the updater and
 *                                the watcher never start it (the other
 *                                characters cmd.exe treats specially, such
 *                                as & ^ ( ) ; , = and spaces, are no problem)
 *   ERROR_NOT_SUPPORTED          (a warning) staged files but an empty
 *                                `app_name`: the updater would install none
 *   ERROR_FILE_NOT_FOUND         a staged file without a target
 *   ERROR_DIRECTORY_NOT_SUPPORTED a staged file whose target is a
 *                                directory, or a staged directory
 *   ERROR_BUSY                   a staged update.exe in the install
 *                                directory (ship it as update.exe.next)
 *   ERROR_INVALID_NAME           a file named just "_new_", or a staged file
 *                                whose target has a staged name itself or
 *                                is a device name (see update_stage_begin)
 *   a code of listing a directory (the run would stop at it) or of looking
 *   at a target
 *   a code of opening a target for writing as the updater's release wait
 *   opens it (ERROR_ACCESS_DENIED for a target the updater may not write,
 *   such as a read-only file; a sharing violation is no problem: the
 *   updater waits while the target is in use)
 * then every record of a new or dropped file, as the watcher takes them
 * in after the run (a problem there makes it refuse the whole update):
 *   ERROR_INVALID_DATA           a record that is torn or not the kit's
 *                                (its target no name below the install
 *                                directory that the kit could stage)
 *   ERROR_FILE_EXISTS            a new file whose target exists by now
 *   ERROR_DIRECTORY_NOT_SUPPORTED a new file whose name a directory has, or
 *                                a dropped file that is a directory
 *   ERROR_PATH_NOT_FOUND         a new file whose directory does not exist
 *                                (any more)
 *   ERROR_FILE_NOT_FOUND         a new file whose content in the kit's
 *                                folder is gone
 *   ERROR_ALREADY_EXISTS         a dropped file that is also staged as a
 *                                replacement ("_new_" + name)
 *   a code of opening a dropped file for writing as for a staged file's
 *   target (a file that may not be written cannot be deleted either; a
 *   sharing violation is no problem: the watcher waits), and a code of
 *   the target checks (see update_stage_new_file) or of listing the
 *   folder or reading a record; a dropped file that is gone already is no
 *   problem (nothing to drop)
 * and, after all that, for update.exe.next in the install directory, which
 * the watcher would leave in place:
 *   ERROR_DIRECTORY_NOT_SUPPORTED it is a directory
 *   ERROR_BAD_EXE_FORMAT         it is not a 64-bit Windows program (see
 *                                update_stage_updater); the line says why
 *   a code of looking at, opening or reading it (CreateFileW,
 *   GetFileInformationByHandleEx, GetFileInformationByHandle, ReadFile)
 *   ERROR_INVALID_PARAMETER      `app_name` is NULL, or `problem` is NULL
 *                                with a size (or see above); `problem` is
 *                                then empty
 *   ERROR_BUSY                   a watched update of the install directory
 *                                runs (from its hand-over until its settle
 *                                has ended): nothing is changed */
DWORD update_check_staged(const wchar_t* install_dir, const wchar_t* app_name, wchar_t* problem, size_t problem_size);

/* A hand-over that is watched. After update_prepare_watched it only lets
 * the prepared update go and returns 0 (see there). Otherwise: refused with ERROR_INVALID_NAME for a batch
 * script whose path holds a % (as update_hand_over refuses it, and also
 * when the check below is passed over); then with ERROR_BUSY while a watched
 * update of the install directory runs (its watcher holds the install
 * lock: a named event of the session, "Local\UpdateKit-{volume}-{file
 * index}" of the install directory; no file, so that no other process can
 * hold it by opening a file of _update_kit); then update_check_staged (a problem refuses
 * the hand-over and returns its code, nothing is started), passed over when
 * a stopped watched update left its journal (the watcher finishes that one
 * first, then checks again); then the log is
 * opened as update_hand_over opens it (required; refused as there). When
 * the check has found a staged file whose target can be opened for reading
 * without write sharing, the hand-over takes the lock itself and starts the
 * updater as update_hand_over does, holding that target (the first the
 * updater meets) so that the updater waits at it before it renames
 * anything, in a job that ends the updater with the last of its handles
 * (the hand-over's, then the watcher's). Then a
 * copy of install_dir\update-stage.exe is made in the install directory
 * ("update-watch-{16 hex digits}.exe", a name that no update touches, in
 * the directory that only the updater's account may write), held with read
 * sharing only, checked to hold exactly update-stage.exe, and started by
 * its full path while it is held: the watcher. It runs without a console
 * (DETACHED_PROCESS), in the install directory, outside the caller's job
 * (as the updater of update_hand_over), with the log as its standard output
 * and error and no other handle of the caller's but those of the updater it
 * takes over (the lock, the held target, the job, the updater's process); it
 * is given every path on its command line, full, and never the log's name.
 * Returns once it runs.
 * The watcher of an updater that the hand-over started keeps the old
 * version as below (a failure ends that updater, which has changed nothing,
 * and brings the application back), then lets the job no longer end the
 * updater with it and lets the held target go.
 * Otherwise the watcher takes the lock (ERROR_BUSY: "another watched
 * update of {dir} runs: nothing started"), finishes an update a stopped
 * watcher left, runs the check again ("cannot hand over: {problem}") and
 * keeps the old version
 * in install_dir\_update_kit: every target of a staged file, and every
 * file recorded as dropped, as kept\{n} (a hard link, or a flushed copy where
 * the volume has none), the records of new and dropped files, and the
 * journal;
 * when either fails it writes why, starts no updater and starts the
 * application with "--update-failed=N", N the code of the problem.
 * It then starts the updater as update_hand_over does, with the same
 * log handle. It waits for the updater and appends to the log (reading it
 * from where it ended when the updater started), each as one whole line:
 *   "still waiting for {target}" every "still waiting" period (the guide's
 *   table of periods) in which the log gained no line
 *     while the updater waits, with " (held by {name} (pid {id}), ...)" when
 *     the Restart Manager names the processes that hold it;
 *   "updater exit status: N" once it has ended (decimal; an exception code
 *     as 0x%08X);
 * and then settles the update: with a status of 0 and every staged file
 * installed it goes forward to the whole new version (the new files placed,
 * the dropped ones deleted, then "update done: the new version is
 * installed"), with anything else back to the whole old one, the new one
 * still staged and recorded ("took back {target}" for each new file placed,
 * "put back {target}" for each replaced or dropped file, then "update
 * rolled back: ..."); "update not finished ..." when a file could not
 * be put right yet (the journal stays for the next watcher). Going forward:
 *   "renamed {dir}\update.exe.next over {dir}\update.exe" when that file
 *     lies in the install directory and is a 64-bit Windows program (see
 *     update_stage_updater): the updater's process has ended, so this is
 *     the way to ship a new updater ("could not rename ...: {error}" when it
 *     fails; "left {dir}\update.exe.next in place: {why}" for one that is no
 *     such program, which stays for update_discard_staged);
 * and, unless the update is done, it starts the application itself, as the
 * updater would have (same current directory and standard handles, a batch
 * script through the system's cmd.exe, never one whose path holds a %),
 * with the one argument
 * "--update-failed=N" (995, ERROR_OPERATION_ABORTED, after a status of 0
 * from a run that did not finish). When the watcher cannot learn the status at all it
 * writes why instead of the status line ("could not start the updater in
 * {dir}: {error}", "could not wait for the updater: {error}", "could not
 * read the updater's exit status: {error}") and starts the application
 * with "--update-failed=N", N the Win32 code of what failed (193,
 * ERROR_BAD_EXE_FORMAT, for an update.exe that is no program); "could not
 * start {app}: {error}" when that start fails. Copies of earlier watched
 * hand-overs whose watchers have ended are deleted first; the watcher
 * cannot delete its own. When the watcher does not start, its copy is
 * deleted at once; one that another process holds then stays until the
 * next watched hand-over deletes it.
 *   ERROR_INVALID_NAME           the application is a batch script whose
 *                                path holds a % (see update_check_staged)
 *   ERROR_BUSY                   a watched update of the install directory
 *                                runs
 *   a code of reading a journal left by a stopped watched update
 *   (ERROR_INVALID_DATA for one that is torn or not the kit's), with
 *   nothing started
 *   the codes of update_check_staged
 *   ERROR_INVALID_PARAMETER      `app_name` or `log_path` is NULL or
 *                                `log_path` is empty (or see above)
 *   ERROR_FILE_NOT_FOUND         there is no update.exe or no
 *                                update-stage.exe in the install directory
 *   the codes of the log and of the job of update_hand_over
 *   a code of GetFullPathNameW (the log's full name), of bcrypt.dll (the
 *   copy's random name), of writing the copy in the install directory
 *   (ERROR_ACCESS_DENIED for a caller that may not write there, which could
 *   not install the update either), of handing the log to the watcher
 *   (DuplicateHandle, the attribute list that names it as the one inherited
 *   handle), of IsProcessInJob or of CreateProcessW
 *   when the hand-over starts the updater itself (the first staged file's
 *   target held for it to wait at): a code of finding the log's end
 *   (SetFilePointerEx), of taking the install lock (making the folder
 *   install_dir\_update_kit as update_stage_new_file makes it; looking at
 *   the install directory's identity; CreateEventW; ERROR_BUSY when another
 *   holds the lock), of the updater's job (CreateJobObjectW,
 *   SetInformationJobObject, AssignProcessToJobObject, ResumeThread) or of
 *   handing the lock, the target, the job and the updater to the watcher
 *   (DuplicateHandle); an updater started by then is ended first, and the
 *   kit's folder stays
 *   before it starts anything (the updater or the watcher), the outcome
 *   UPDATE_OUTCOME_NOT_STARTED (see update_last_outcome) written durably in
 *   install_dir\_update_kit, and the room on the volume for the update's
 *   later writes taken there (the outcome's, the window's record; the keep
 *   step takes the journal's), so that a disk that fills during the update
 *   cannot stop its end: a code of making that folder, of writing the
 *   outcome or the room (CreateFileW, WriteFile, FlushFileBuffers,
 *   MoveFileExW, DeleteFileW; ERROR_DISK_FULL); the outcome stays
 *   not-started after a failure from there on, the room is given back. A
 *   journal left by a stopped update keeps that update's outcome */
DWORD update_hand_over_watched(const wchar_t* install_dir, const wchar_t* app_name, const wchar_t* log_path);

/* The options of update_hand_over_watched_ex. The caller sets `size` to
 * sizeof(struct update_watch_options); later versions of this header add
 * members at the end only. */
struct update_watch_options {
  uint32_t size;
  uint32_t give_up_after_seconds; /* 0: the default, 600 (10 minutes);
                                     UINT32_MAX: no limit */
  const wchar_t* window_title;    /* NULL: no window */
};

/* update_hand_over_watched with options; NULL options are the defaults
 * (update_hand_over_watched is this call with NULL). `size` must cover at
 * least `size` and `give_up_after_seconds` (8, the first version's
 * structure, which has no window_title); window_title is read only when
 * `size` covers it.
 *
 * give_up_after_seconds (600, 10 minutes, when it is 0 or there are no
 * options; UINT32_MAX for no limit at all): when the updater still runs
 * that many seconds after the watcher started it (usually waiting for a target that another
 * process holds), the watcher writes "gave up on the updater after N s:
 * ended it", ends it (TerminateProcess, with ERROR_TIMEOUT as its exit
 * status), writes "updater exit status: 1460" (or the status of an updater
 * that ended by itself at that moment), settles the update as after any
 * failed run (the whole old version back, the new one still staged) and
 * starts the application with "--update-failed=1460" (ERROR_TIMEOUT);
 * update_last_outcome gives the rolled-back outcome with status 1460. An
 * updater that has installed every staged file by then (it may be starting
 * the application) is given the "finishing" period more to end by itself
 * first. When
 * the updater cannot be ended it writes "could not end the updater:
 * {error}", leaves the journal for update_recover and starts the
 * application with "--update-failed=N", N the code of what failed.
 *
 * With a `window_title` the watcher shows a window when the updater has not
 * ended the "window after first file" period after it announced its first
 * file, or when the watcher has not got that far the "window after start"
 * period after its start (a quick update shows nothing):
 * "Updating {window_title}", with a progress bar of the files replaced out
 * of those staged, the file the updater waits for ("Waiting for {name
 * below the install directory}") and, when the Restart Manager names them,
 * the processes that hold it ("Close "Notepad" (pid 1234) to go on"), and a
 * Cancel button. It comes to the front once, when it appears. Cancel (also
 * Esc, and closing the window; once a file has been replaced, after the
 * user confirms) ends the updater before it renames the file it is at
 * ("cancelled by the user: the updater was ended"), and the update is
 * rolled back as after any failure: the application is started with
 * "--update-failed=1223" (ERROR_CANCELLED). The window closes once the
 * application has been started; after a failure it shows how the update
 * ended for the "window outcome" period first. It is the watcher's (update-stage.exe's): nothing
 * of it is loaded into the caller. While it shows, update_recover brings
 * it to the front.
 *   ERROR_INVALID_PARAMETER      `size` is below 8, or `window_title` is
 *                                empty (or see update_hand_over_watched)
 *   ERROR_FILENAME_EXCED_RANGE, ERROR_NO_UNICODE_TRANSLATION  the window's
 *                                title fails the checks on every string
 *                                argument
 *   the codes of update_hand_over_watched */
DWORD update_hand_over_watched_ex(const wchar_t* install_dir, const wchar_t* app_name, const wchar_t* log_path,
                                  const struct update_watch_options* options);

/* Prepares a watched update while the application still runs, so that the
 * watched hand-over that follows (update_hand_over_watched(_ex) with the
 * same install directory) only lets it go: the person waiting sees the new
 * version about as soon as after update_hand_over. Refused as
 * update_hand_over_watched_ex refuses (the options, a batch script whose
 * path holds a %, ERROR_BUSY while a watched update runs, the check with
 * its codes: a target in use is no problem, the application runs), and
 * with ERROR_BUSY when a stopped watched update left its journal
 * (update_recover finishes it first); nothing is prepared or started then.
 * Otherwise it takes the install lock, starts the updater as
 * update_hand_over does but suspended (it runs no instruction, whatever the
 * application's files do, until it is let go), in a job that ends it with
 * the last of its handles, and starts the watcher as
 * update_hand_over_watched does, which inherits the lock, the job, the
 * updater, a handle to the calling process that can only wait for it, and
 * the events of the prepared update ("Local\UpdateKit-{volume}-{file
 * index}-go", "...-cancel" and "...-ready" after the install lock's name).
 * The watcher keeps the old version (as update_hand_over_watched's does:
 * the last outcome is deleted) and writes its journal; this call returns
 * once it has. While the update is prepared it is one watched update:
 * every call that update_hand_over_watched's describes as refused while
 * one runs returns ERROR_BUSY, update_recover too.
 * update_hand_over_watched(_ex) then sets "go" and returns at once (the
 * application, its log and the options are those of the prepare): the
 * watcher lets the updater go and the update runs as a watched one
 * (the time limit counts from there; a window shows after the periods
 * counted from there).
 * The watcher undoes the prepared update, with nothing changed (the kept
 * files deleted, the records of new and dropped files left, the journal
 * removed; "update not started: nothing changed" in the log) and the
 * updater ended, and starts nothing: at update_cancel_prepared, and when
 * the calling process ends without handing over (within moments: the
 * watcher waits for its end) or the suspended updater ends (is killed)
 * before the hand-over, both of which leave the outcome
 * UPDATE_OUTCOME_NOT_STARTED (a hand-over after that does the whole work
 * of a watched hand-over).
 *   0                            the update is prepared
 *   the codes of update_hand_over_watched_ex, with those of
 *   update_check_staged; a code of keeping the old version (the watcher's
 *   exit status: it ended the updater, and the log says why, "... (nothing
 *   prepared)"); a code of DuplicateHandle, CreateEventW (ERROR_BUSY for an
 *   event of a prepared update that is there already), SetFilePointerEx,
 *   WaitForMultipleObjects, GetExitCodeProcess */
DWORD update_prepare_watched(const wchar_t* install_dir, const wchar_t* app_name, const wchar_t* log_path,
                             const struct update_watch_options* options);

/* Undoes a prepared update (update_prepare_watched): its watcher ends the
 * updater and undoes its keep step, with nothing changed and nothing
 * started, and no outcome written; returns once the install lock is free
 * (staging and handing over work again), within the "undone" period.
 *   ERROR_NOT_FOUND (1168)       no update is prepared, and none runs
 *   ERROR_BUSY                   a watched update runs (one prepared and
 *                                let go already, or a hand-over's)
 *   ERROR_TIMEOUT                the watcher has not undone it within the
 *                                "undone" period
 *   ERROR_INVALID_PARAMETER and the codes of every install directory
 *   argument; a code of SetEvent */
DWORD update_cancel_prepared(const wchar_t* install_dir);

/* Finishes a watched update that was stopped (its watcher killed, the
 * machine switched off): for an application to call at its start, before
 * it touches anything below the install directory. Without a journal
 * (install_dir\_update_kit\journal) it returns 0 and touches nothing but
 * what a watcher stopped in its keep step left in the kit's folder (kept
 * files, a temporary journal), which it deletes while no watched update
 * and no updater runs.
 * With one, while no watcher holds the install lock and no updater runs
 * from the install directory, it starts a watcher as
 * update_hand_over_watched does (a copy of update-stage.exe, the log
 * opened as there, outside the caller's job) that inherits a handle to the
 * calling process, able only to wait for it, beside the log; it returns
 * ERROR_SUCCESS_RESTART_REQUIRED and the application must then exit at
 * once. Once the caller has ended, the watcher takes the lock, finishes the
 * update (the whole new version, or the whole old one with the new still
 * staged; "recovered a stopped update: ..." in the log) and starts the
 * application: with no argument when the update is done, with
 * "--update-failed=N" after a rollback or when a file still could not be
 * put right (N the updater's status when the stopped watcher had learned
 * it and left it in an outcome, which the recovered outcome keeps beside
 * `recovered`; else 995, ERROR_OPERATION_ABORTED), with
 * "--update-failed=N" when it cannot finish at all (N the code of why).
 * While a watched update runs and every file of it is already in place
 * (the caller is the new version, which the updater starts just before
 * it ends), it waits up to the "settle" period for that update's watcher to
 * settle, then answers as above (0 once the update is done).
 *   ERROR_SUCCESS_RESTART_REQUIRED (3011) the watcher runs: exit now
 *   ERROR_BUSY                   a watched update of the install directory
 *                                still runs (its lock is held, from its
 *                                keep step on, whatever its journal), or its
 *                                updater does: nothing to do now (call
 *                                again at the next start);
 *                                when its watcher shows its window (see
 *                                update_hand_over_watched_ex), that window
 *                                is brought to the front (user32.dll is
 *                                loaded from the system directory for it):
 *                                exit without a window of your own
 *   ERROR_INVALID_PARAMETER      `app_name` or `log_path` is NULL or
 *                                `log_path` is empty (or see above)
 *   ERROR_INVALID_DATA, ERROR_REVISION_MISMATCH  the journal is not whole,
 *                                of another version, or not of the kit's
 *                                own shape (a name in it outside the
 *                                install directory, in the kit's folder or
 *                                not the one the kit gives): nothing is
 *                                renamed or deleted, and the log says why
 *                                ("refused the journal ...: {why} (nothing
 *                                changed)"); see the guide for what the
 *                                application does then
 *   ERROR_FILE_NOT_FOUND         there is no update.exe or no
 *                                update-stage.exe in the install directory
 *   a code of reading the journal, of DuplicateHandle, and those of
 *   update_hand_over_watched's start of the watcher */
DWORD update_recover(const wchar_t* install_dir, const wchar_t* app_name, const wchar_t* log_path);

/* How the last watched update ended (written by its watcher, or by the
 * recovery that finished it), for the application to read after a restart.
 * The caller sets `size` to sizeof(struct update_outcome) (later versions
 * of this header may add members at the end), and `path` and `path_size`
 * to a buffer for the file's path, or NULL and 0 when it wants none. A
 * caller built with the first version of this header, whose structure held
 * the path itself (wchar_t path[32768] after put_back, 65,564 bytes in
 * all), is still served as it was.
 */
#define UPDATE_OUTCOME_DONE 1 /* the whole new version is installed */
#define UPDATE_OUTCOME_ROLLED_BACK        \
  2 /* the whole old version is back, the \
       new one still staged */
#define UPDATE_OUTCOME_INCOMPLETE           \
  3 /* neither yet: a file could not be put \
       right; the next watcher (or          \
       update_recover) goes on with it */
#define UPDATE_OUTCOME_NOT_STARTED              \
  4 /* nothing was changed: the hand-over       \
       returned 0 and its watcher stopped (was  \
       killed) before it changed anything, or a \
       prepared update was undone; the new      \
       version is still staged */
struct update_outcome {
  uint32_t size;
  uint32_t result;      /* UPDATE_OUTCOME_... */
  uint32_t recovered;   /* 1 when a recovery finished it after a stop */
  uint32_t has_status;  /* 1 when the updater's exit status is known */
  uint32_t status;      /* the updater's exit status (0 when not known) */
  uint32_t error_code;  /* the OS error code the updater's last lines name
                           (0: none) */
  uint32_t put_back;    /* the files a rollback put back */
  uint32_t path_length; /* out: the length in UTF-16 units of the path of
                           the file those lines name (0: none), whether or
                           not it fits in `path` */
  wchar_t* path;        /* in: a buffer of `path_size` units, or NULL; out:
                           that path, NUL-terminated, cut to fit (empty:
                           none) */
  size_t path_size;     /* in: the size of `path` in units (32,768 holds
                           any path) */
};

/* Reads the outcome of the last watched update of `install_dir` into
 * *outcome. A watched hand-over writes UPDATE_OUTCOME_NOT_STARTED over the
 * last one before it starts anything, and its watcher (or the recovery)
 * the way it ended, so this is about the update that began last; while it
 * runs, it is UPDATE_OUTCOME_NOT_STARTED.
 *   ERROR_FILE_NOT_FOUND         no watched update has ever begun
 *   ERROR_INVALID_PARAMETER      `outcome` is NULL, its `size` is too
 *                                small, or `path` is NULL with a
 *                                `path_size` other than 0 (or see above)
 *   ERROR_INVALID_DATA, ERROR_REVISION_MISMATCH  the outcome file is torn,
 *                                not the kit's, or of another version
 *   a code of reading the file */
DWORD update_last_outcome(const wchar_t* install_dir, struct update_outcome* outcome);

/* update_last_outcome, and the outcome marked taken, so that the
 * application tells its user how the last update ended once: at its start
 * after update_recover has given 0. update_last_outcome still reads a
 * taken outcome; every outcome written anew (a watched update that begins,
 * its end) is not taken.
 *   ERROR_NO_MORE_ITEMS (259)    there is none that is not taken: no watched
 *                                update has begun or ended since the last
 *                                one was taken (or none ever ran)
 *   the codes of update_last_outcome, and a code of MoveFileExW (the mark):
 *   nothing is marked then */
DWORD update_take_outcome(const wchar_t* install_dir, struct update_outcome* outcome);

/* How update_fetch runs. Zero every member that is not set: the caller
 * sets `size` to sizeof(struct update_fetch_options) (later versions of
 * this header add members after the last one). NULL options: all zero. */
struct update_fetch_options {
  uint32_t size;
  const wchar_t* channel; /* the feed's channel; NULL: L"stable" */
  /* Called as the files come in, on the fetch's threads, one call at a
   * time: bytes done and bytes to download in all (both 0 when nothing is
   * to download). */
  void (*progress)(void* context, uint64_t done, uint64_t total);
  void* context;
  /* The fetch stops (ERROR_CANCELLED) once *cancel is non-zero, or once
   * `cancel_event` is set; either may be NULL. */
  const volatile LONG* cancel;
  HANDLE cancel_event;
  /* The installed version ("2.0.1"); NULL: the release that the kit
   * recorded after the last watched update that a fetch staged. */
  const char* installed_version;
  int allow_downgrade; /* non-zero: a lower version is fetched as well */
};

/* What a fetch found and did; the caller sets `size` to
 * sizeof(struct update_fetch_result). */
struct update_fetch_result {
  uint32_t size;
  int up_to_date;         /* the feed's version is the installed one: nothing done */
  char version[64];       /* the feed's version, NUL-terminated */
  uint64_t files_fetched; /* downloaded and staged */
  uint64_t bytes_fetched;
  uint64_t files_kept;    /* installed as the release has them: untouched */
  uint64_t files_reused;  /* staged whole by an earlier fetch */
  uint64_t files_dropped; /* of the installed release, not of this one */
};

/* Fetches the release of the feed at `feed_url` (http:// or https://, the
 * folder that holds {channel}.json, {channel}.json.sig and files/) into a
 * staged update of `install_dir`, with the system's WinHTTP (its proxy
 * settings, redirects) and bcrypt.dll. `public_key` is the key's line as
 * update-stage.exe keygen writes it (base64 of its SubjectPublicKeyInfo).
 * The manifest's signature is verified before any of its fields is read;
 * then its version is compared with the installed one (the same: nothing
 * to do, result up_to_date); then every file of the manifest whose
 * installed copy has its size and SHA-256 is kept, a changed one staged,
 * a new path staged as a new file, update.exe as the next updater, and a
 * file of the previously installed release that this one lacks staged for
 * removal. Files no manifest named are never touched. Several files come
 * in at once, each straight into its stage with its SHA-256 checked; a
 * broken connection or a silent server is tried again from where it
 * stopped (a range request), a few times with a growing pause ("fetch
 * retry pause", "fetch connect", "fetch receive" in the guide's periods).
 * Stopped at any moment (killed, cancelled, the network gone) the fetch
 * leaves only whole stages; the next fetch of the same version reuses the
 * stages that have the right content. The fetched manifest is kept in the
 * kit's folder; the watcher records it as installed when the update ends
 * done.
 *   ERROR_INVALID_PARAMETER      `result` is NULL or too small, an option's
 *                                size is too small, `public_key` is no
 *                                such key, the channel is no name of 1 to
 *                                64 letters, digits, `-`, `_` and `.`, or
 *                                `installed_version` is no version
 *   ERROR_WINHTTP_INVALID_URL (12005), ERROR_WINHTTP_UNRECOGNIZED_SCHEME
 *                                (12006)  `feed_url` is no http(s) URL
 *   TRUST_E_NOSIGNATURE (0x800B0100)  the feed has no signature (404)
 *   TRUST_E_BAD_DIGEST (0x80096010)   the signature does not verify (a
 *                                changed manifest or signature, another key)
 *   ERROR_INVALID_DATA           the manifest is not of the kit's format, or
 *                                a file downloaded differs from its SHA-256
 *                                or is smaller than the manifest's size
 *   ERROR_BAD_PATHNAME, ERROR_INVALID_NAME, ERROR_ACCESS_DENIED
 *                                a path of the manifest escapes the install
 *                                directory, is no name or is the kit's own
 *   ERROR_REVISION_MISMATCH      a manifest format above the kit's
 *   ERROR_OLD_WIN_VERSION (1150) the feed's version is below the installed
 *                                one (an old or replayed manifest), without
 *                                allow_downgrade
 *   ERROR_FILE_NOT_FOUND         the server has no manifest or no file (404)
 *   ERROR_BAD_NET_RESP (58)      the server answered another status (a 5xx
 *                                after the tries)
 *   ERROR_FILE_TOO_LARGE (223)   the server sent more than the manifest's
 *                                size of a file (or of the manifest limit)
 *   ERROR_WINHTTP_TIMEOUT (12002) the server stopped answering, after the
 *                                tries; ERROR_WINHTTP_CONNECTION_ERROR
 *                                (12030), ERROR_WINHTTP_CANNOT_CONNECT
 *                                (12029) and WinHTTP's other codes for the
 *                                network; ERROR_WINHTTP_SECURE_FAILURE
 *                                (12175) for TLS
 *   ERROR_CANCELLED              cancelled
 *   ERROR_BUSY                   a watched update of the install directory
 *                                runs: nothing is fetched
 *   the codes of update_stage_begin, update_stage_new_file,
 *   update_stage_updater and update_stage_removal for a file
 * After ERROR_INVALID_DATA or ERROR_FILE_TOO_LARGE for a file (the feed
 * sent other bytes than its signed manifest names) nothing that this fetch
 * staged is left; after any other failure the files staged whole stay,
 * and the next fetch reuses them. */
DWORD update_fetch(const wchar_t* install_dir, const wchar_t* feed_url, const wchar_t* public_key,
                   const struct update_fetch_options* options, struct update_fetch_result* result);

#ifdef __cplusplus
}
#endif

#endif /* UPDATE_CLIENT_H */
