// The staging kit of update.exe for Node and Electron applications.
//
// These types need nothing but TypeScript's own ES2022 library: a project
// without @types/node checks with them. A project with it (an Electron one
// has it through electron) gets the whole of Node's stream interface on a
// stage stream, through the global NodeJS.WritableStream that @types/node
// declares and the empty one below merges with.
declare global {
  namespace NodeJS {
    interface WritableStream {}
  }
}

/** Every failure of the kit: `code` is the Win32 error code, `message` the
 * system's text for it with the path it concerns (also in `path`). */
export interface UpdateError extends Error {
  code: number;
  path: string;
  /** stageFile, stageNewFile: the file that was read. */
  source?: string;
  /** discard: the files deleted before the failure. */
  removed?: number;
}

/** A bad argument, refused before the kit is loaded or called, as Node's
 * own functions refuse theirs: a TypeError with ERR_INVALID_ARG_TYPE (a
 * wrong type, or a required one missing) or ERR_INVALID_ARG_VALUE (a
 * string with a NUL, an empty one, a SHA-256 that is not 64 hexadecimal
 * digits), or a RangeError with ERR_OUT_OF_RANGE (a string of more than
 * 32,767 UTF-16 units, a number that is no integer in its range). Every
 * string but `appName` (which the kit takes empty, update_client.h) must
 * not be empty. The promises reject with it, a stage stream errors with it
 * and updateFailed throws it. */
export interface ArgumentError extends Error {
  code: 'ERR_INVALID_ARG_TYPE' | 'ERR_INVALID_ARG_VALUE' | 'ERR_OUT_OF_RANGE';
}

export interface StageOptions {
  /** The SHA-256 that the file must have, as 64 hexadecimal digits (either
   * case); a file that differs is refused with code 13 (ERROR_INVALID_DATA).
   * undefined or null: none. */
  sha256?: string | null;
}

/** A Writable (Node's stream.Writable) that stages `target` (relative to
 * `installDir`) with what is written to it; `finish` once the staged file is
 * in place. An error, a wrong hash included, or `destroy()` before the end
 * leaves nothing; bad arguments error it (an ArgumentError) before anything
 * is begun. A destination of stream.pipeline and of a readable's pipe. */
export interface StageStream extends NodeJS.WritableStream {
  /** The target's full path. */
  readonly path: string;
  /** Ends the stage before its end: nothing is left, and the stream emits
   * `error` with `error` (when given) and `close`. */
  destroy(error?: Error): this;
}

export function createStageStream(installDir: string, target: string, options?: StageOptions): StageStream;

/** Stages `target` with the content of the file `sourcePath`. */
export function stageFile(installDir: string, target: string, sourcePath: string, options?: StageOptions): Promise<void>;

/** Stages a file that the old version does not have; a watched update
 * places it at `target` once it is done. */
export function stageNewFile(
  installDir: string,
  target: string,
  sourcePath: string,
  options?: StageOptions,
): Promise<void>;

/** Records that the new version drops `target`; a watched update deletes it
 * once it is done. */
export function stageRemoval(installDir: string, target: string): Promise<void>;

export interface CheckProblem {
  /** The Win32 code of the first problem. */
  code: number;
  /** One line naming its path. */
  problem: string;
}

/** null when nothing in the install directory would stop the updater's run
 * with `appName`, or else the first problem. */
export function check(installDir: string, appName: string): Promise<CheckProblem | null>;

/** Deletes every staged and temporary file of an abandoned attempt; the
 * number deleted. */
export function discard(installDir: string): Promise<number>;

export interface PlainHandOver {
  /** The updater's standard output and error. */
  log?: string;
  watch?: false;
}

export interface WatchedHandOver {
  /** The updater's and the watcher's log: required. */
  log: string;
  watch: true;
  /** Seconds after which the watcher gives up waiting and rolls back: an
   * integer from 0 to 4,294,967,295 (0 or none given: 600, ten minutes;
   * 4,294,967,295: no limit). */
  giveUpAfter?: number;
  /** The title of the watcher's window (none without it; not empty). */
  window?: string;
}

/** Starts the updater (watched: with its watcher) and resolves once it
 * runs; the application then closes its files and quits. */
export function handOver(installDir: string, appName: string, options?: PlainHandOver | WatchedHandOver): Promise<void>;

export interface PreparedUpdate {
  /** The updater's and the watcher's log: required. */
  log: string;
  /** As a watched hand-over's; they hold for the hand-over that follows. */
  giveUpAfter?: number;
  window?: string;
}

/** Prepares a watched update while the application still runs (the check,
 * the watcher, the old version kept, the updater started and held) and
 * resolves once it is prepared; `handOver(..., { watch: true })` then only
 * lets it go. Until then every other call but cancelPrepared is refused
 * (170); if the process ends without handing over, the update is undone
 * with nothing changed (outcome 'not-started'). */
export function prepare(installDir: string, appName: string, options: PreparedUpdate): Promise<void>;

/** Undoes a prepared update with nothing changed; false when none was
 * prepared. */
export function cancelPrepared(installDir: string): Promise<boolean>;

/** 'none': no stopped update; 'busy': one still runs (its window, when it
 * shows one, is brought to the front); 'restarting': a watcher finishes a
 * stopped one. On 'busy' and 'restarting' quit at once, without a dialog or
 * window of your own. */
export type Recovery = 'none' | 'busy' | 'restarting';

export function recover(installDir: string, appName: string, options: { log: string }): Promise<Recovery>;

export interface Outcome {
  /** The whole new version is installed; the whole old one is back, the new
   * one still staged; neither yet (the next watcher or recover goes on); or
   * nothing was changed: the watcher stopped before it changed anything
   * (killed; nobody started the application, and also while an update
   * runs), or a prepared update was undone.
   * Spelt as `update-stage.exe outcome` prints it. */
  result: 'done' | 'rolled-back' | 'incomplete' | 'not-started';
  /** A recovery finished it after a stop. */
  recovered: boolean;
  /** The updater's exit status, null when not known. */
  status: number | null;
  /** The OS error code that the updater's last lines name (0: none). */
  errorCode: number;
  /** The file those lines name, null for none. */
  path: string | null;
  /** The files a rollback put back. */
  putBack: number;
}

/** How the last watched update ended ('not-started' from its hand-over
 * until its end); null when none ever began. */
export function lastOutcome(installDir: string): Promise<Outcome | null>;

/** The last outcome, marked taken so that the application tells its user
 * once; null when none is left to take (lastOutcome still reads it). */
export function takeOutcome(installDir: string): Promise<Outcome | null>;

/** N of `--update-failed=N` in `argv` (process.argv by default), or null;
 * throws an ArgumentError for an `argv` that is no array of strings. */
export function updateFailed(argv?: readonly string[]): number | null;

export interface FetchOptions {
  /** The feed's public key: the line that update-stage.exe keygen writes. */
  publicKey: string;
  /** The feed's channel; "stable" when left out. */
  channel?: string;
  /** The installed version; the kit's record of the last fetched update when left out. */
  installedVersion?: string;
  /** Fetch a version below the installed one as well. */
  allowDowngrade?: boolean;
  /** Bytes done of all to download, on the event loop. */
  onProgress?: (progress: { done: number; total: number }) => void;
  /** Stops the fetch: the promise rejects with an AbortError (code 1223). */
  signal?: { readonly aborted: boolean; addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void; removeEventListener(type: 'abort', listener: () => void): void };
}

export interface Fetched {
  result: 'staged' | 'up-to-date';
  version: string;
  filesFetched: number;
  bytesFetched: number;
  filesKept: number;
  filesReused: number;
  filesDropped: number;
}

/** The release of the signed feed at `url` fetched into a staged update (update_fetch). */
export function fetch(installDir: string, url: string, options: FetchOptions): Promise<Fetched>;
