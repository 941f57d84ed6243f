'use strict';
// The staging kit of update.exe for Node: update_client.dll (beside this
// file) through koffi. Every call that touches a file runs on a worker
// thread of libuv's pool (koffi's `.async`), never on the event loop; every
// failure rejects with an Error whose `code` is the kit's Win32 error code
// and whose message is the system's text for it with the path it concerns.

const fs = require('fs');
const path = require('path');
const { Writable } = require('stream');

const ERROR_FILE_NOT_FOUND = 2;
const ERROR_INVALID_DATA = 13;
const ERROR_INVALID_PARAMETER = 87;
const ERROR_MOD_NOT_FOUND = 126;
const ERROR_BUSY = 170;
const ERROR_SUCCESS_RESTART_REQUIRED = 3011;

// The bindings, made at the first call: a module that only names the kit
// (for its types, or on another system) loads nothing.
let bound = null;

// The DLL beside this file. In an Electron application packed into an asar
// archive, Windows can load no DLL from inside the archive: the package is
// unpacked beside it (app.asar.unpacked), and the DLL is loaded from there.
function dllPath() {
  const beside = path.join(__dirname, 'update_client.dll');
  const unpacked = beside.replace(/\.asar(?=[\\/])/, '.asar.unpacked');
  return unpacked !== beside && fs.existsSync(unpacked) ? unpacked : beside;
}

// A structure of update_client.h as koffi lays it out on this machine must
// be the header's on 64-bit Windows, member by member: a wrong one would
// have the kit read and write past what the package gave it.
function checkLayout(koffi, name, size, offsets) {
  const found = { sizeof: koffi.sizeof(name) };
  const wanted = { sizeof: size };
  for (const [member, offset] of Object.entries(offsets)) {
    found[member] = koffi.offsetof(name, member);
    wanted[member] = offset;
  }
  const wrong = Object.keys(wanted).filter((key) => found[key] !== wanted[key]);
  if (wrong.length > 0) {
    const said = wrong.map((key) => `${key} ${found[key]} instead of ${wanted[key]}`).join(', ');
    throw new Error(`struct ${name} is not laid out as update_client.h has it: ${said}`);
  }
}

function bind() {
  const koffi = require('koffi');
  const lib = koffi.load(dllPath());
  const kernel32 = koffi.load('kernel32.dll');
  koffi.opaque('update_stage');
  const watchOptions = koffi.struct('update_watch_options', {
    size: 'uint32_t',
    give_up_after_seconds: 'uint32_t',
    window_title: 'const char16_t *',
  });
  checkLayout(koffi, 'update_watch_options', 16, { size: 0, give_up_after_seconds: 4, window_title: 8 });
  const outcome = koffi.struct('update_outcome', {
    size: 'uint32_t',
    result: 'uint32_t',
    recovered: 'uint32_t',
    has_status: 'uint32_t',
    status: 'uint32_t',
    error_code: 'uint32_t',
    put_back: 'uint32_t',
    path_length: 'uint32_t',
    path: 'char16_t *',
    path_size: 'size_t',
  });
  checkLayout(koffi, 'update_outcome', 48, {
    size: 0,
    result: 4,
    recovered: 8,
    has_status: 12,
    status: 16,
    error_code: 20,
    put_back: 24,
    path_length: 28,
    path: 32,
    path_size: 40,
  });
  const S = 'const char16_t *';
  return {
    watchOptionsSize: koffi.sizeof(watchOptions),
    outcomeSize: koffi.sizeof(outcome),
    begin: lib.func(`uint32_t update_stage_begin(${S} dir, ${S} target, _Out_ update_stage **stage)`),
    beginUnhashed: lib.func(`uint32_t update_stage_begin_unhashed(${S} dir, ${S} target, _Out_ update_stage **stage)`),
    write: lib.func('uint32_t update_stage_write(update_stage *stage, const void *data, size_t size)'),
    commit: lib.func('uint32_t update_stage_commit(update_stage *stage, const void *expected_sha256)'),
    abort: lib.func('void update_stage_abort(update_stage *stage)'),
    stageFile: lib.func(`uint32_t update_stage_file(${S} dir, ${S} target, ${S} source, const void *sha256)`),
    stageNewFile: lib.func(`uint32_t update_stage_new_file(${S} dir, ${S} target, ${S} source, const void *sha256)`),
    stageRemoval: lib.func(`uint32_t update_stage_removal(${S} dir, ${S} target)`),
    discard: lib.func(`uint32_t update_discard_staged(${S} dir, _Out_ uint32_t *removed)`),
    handOver: lib.func(`uint32_t update_hand_over(${S} dir, ${S} app, ${S} log)`),
    handOverWatched: lib.func(`uint32_t update_hand_over_watched(${S} dir, ${S} app, ${S} log)`),
    handOverWatchedEx: lib.func(
      `uint32_t update_hand_over_watched_ex(${S} dir, ${S} app, ${S} log, const update_watch_options *options)`,
    ),
    check: lib.func(`uint32_t update_check_staged(${S} dir, ${S} app, void *problem, size_t size)`),
    recover: lib.func(`uint32_t update_recover(${S} dir, ${S} app, ${S} log)`),
    lastOutcome: lib.func(`uint32_t update_last_outcome(${S} dir, _Inout_ update_outcome *outcome)`),
    formatMessage: kernel32.func(
      'uint32_t __stdcall FormatMessageW(uint32_t flags, void *source, uint32_t id, uint32_t lang, ' +
        'void *buffer, uint32_t size, void *args)',
    ),
  };
}

function kit() {
  if (bound === null) {
    try {
      bound = bind();
    } catch (cause) {
      const error = new Error(`cannot load the kit (${dllPath()}): ${cause.message}`);
      error.code = ERROR_MOD_NOT_FOUND;
      error.path = dllPath();
      throw error;
    }
  }
  return bound;
}

// The system's text for a Win32 code, without its line end.
function systemText(code) {
  const FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
  const FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
  const units = 1024;
  const buffer = Buffer.alloc(units * 2);
  let n = 0;
  try {
    n = kit().formatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, null, code, 0, buffer, units,
      null);
  } catch {
    n = 0;
  }
  const text = buffer.toString('utf16le', 0, n * 2).trim();
  return text === '' ? `Win32 error ${code}` : text;
}

// The Error of a failed call: the system's text with the path it concerns.
function win32Error(code, concerns, extra) {
  const error = new Error(`${systemText(code)} (${concerns})`);
  error.code = code;
  error.path = concerns;
  if (extra) Object.assign(error, extra);
  return error;
}

// Runs a kit function on a worker thread; resolves its return value.
function run(fn, ...args) {
  return new Promise((resolve, reject) => {
    fn.async(...args, (error, result) => (error ? reject(error) : resolve(result)));
  });
}

// Arguments are checked before anything is called, and a bad one rejects
// (or errors the stream) as the kit itself would: ERROR_INVALID_PARAMETER.
function invalid(what, concerns) {
  const error = new Error(`${systemText(ERROR_INVALID_PARAMETER)} (${what}${concerns ? `: ${concerns}` : ''})`);
  error.code = ERROR_INVALID_PARAMETER;
  error.path = concerns || '';
  return error;
}

function requireString(value, name) {
  if (typeof value !== 'string') throw invalid(`${name} is not a string`);
}

// The 32 bytes of a SHA-256 given as 64 hexadecimal digits; null for none.
function digestOf(sha256, concerns) {
  if (sha256 === undefined || sha256 === null) return null;
  if (typeof sha256 !== 'string' || !/^[0-9A-Fa-f]{64}$/.test(sha256)) {
    throw invalid('the SHA-256 is not 64 hexadecimal digits', concerns);
  }
  return Buffer.from(sha256, 'hex');
}

function targetPath(installDir, target) {
  return path.win32.join(installDir, target);
}

// Calls `body` with the kit bound and the arguments checked; a throw
// becomes the promise's rejection.
async function guarded(body) {
  return body(kit());
}

// A Writable that stages `target` with what is written to it: begin on
// construction, each write appended on a worker thread in order, the commit
// at `end()` (`finish` once it is committed). Any failure, a hash mismatch
// (ERROR_INVALID_DATA) included, and `destroy()` before the end abort the
// stage: the temporary file is deleted and nothing is staged.
class StageStream extends Writable {
  #installDir;
  #target;
  #sha256;
  #digest = null;
  #stage = null;
  #busy = Promise.resolve();

  constructor(installDir, target, options) {
    super({ highWaterMark: 1 << 20, decodeStrings: true });
    this.#installDir = installDir;
    this.#target = target;
    this.#sha256 = options?.sha256;
    this.path = typeof installDir === 'string' && typeof target === 'string' ? targetPath(installDir, target) : '';
  }

  // The work of one call, which the next waits for and `_destroy` too.
  #track(promise) {
    this.#busy = promise.then(
      () => undefined,
      () => undefined,
    );
    return promise;
  }

  _construct(callback) {
    this.#track(
      guarded(async (api) => {
        requireString(this.#installDir, 'the install directory');
        requireString(this.#target, 'the target');
        this.#digest = digestOf(this.#sha256, this.path);
        const out = [null];
        const code = await run(this.#digest ? api.begin : api.beginUnhashed, this.#installDir, this.#target, out);
        if (code !== 0) throw win32Error(code, this.path);
        this.#stage = out[0];
      }),
    ).then(() => callback(), callback);
  }

  #append(data, callback) {
    this.#track(
      guarded(async (api) => {
        const code = await run(api.write, this.#stage, data, data.length);
        if (code !== 0) throw win32Error(code, this.path);
      }),
    ).then(() => callback(), callback);
  }

  _write(chunk, _encoding, callback) {
    this.#append(chunk, callback);
  }

  // What arrived while the last write ran goes to the kit in one call.
  _writev(chunks, callback) {
    this.#append(chunks.length === 1 ? chunks[0].chunk : Buffer.concat(chunks.map((c) => c.chunk)), callback);
  }

  _final(callback) {
    // The commit ends the stage whatever it returns.
    const stage = this.#stage;
    this.#stage = null;
    this.#track(
      guarded(async (api) => {
        const code = await run(api.commit, stage, this.#digest);
        if (code !== 0) throw win32Error(code, this.path);
      }),
    ).then(() => callback(), callback);
  }

  _destroy(error, callback) {
    // A write may still run on its worker thread: the abort waits for it.
    this.#busy
      .then(async () => {
        const stage = this.#stage;
        this.#stage = null;
        if (stage !== null) await run(kit().abort, stage);
      })
      .then(
        () => callback(error),
        () => callback(error),
      );
  }
}

function createStageStream(installDir, target, options) {
  return new StageStream(installDir, target, options);
}

function stageFrom(fnName, installDir, target, sourcePath, options) {
  return guarded(async (api) => {
    requireString(installDir, 'the install directory');
    requireString(target, 'the target');
    requireString(sourcePath, 'the source');
    const concerns = targetPath(installDir, target);
    const digest = digestOf(options?.sha256, concerns);
    const code = await run(api[fnName], installDir, target, sourcePath, digest);
    if (code !== 0) throw win32Error(code, `${concerns} from ${sourcePath}`, { source: sourcePath });
  });
}

function stageFile(installDir, target, sourcePath, options) {
  return stageFrom('stageFile', installDir, target, sourcePath, options);
}

function stageNewFile(installDir, target, sourcePath, options) {
  return stageFrom('stageNewFile', installDir, target, sourcePath, options);
}

function stageRemoval(installDir, target) {
  return guarded(async (api) => {
    requireString(installDir, 'the install directory');
    requireString(target, 'the target');
    const code = await run(api.stageRemoval, installDir, target);
    if (code !== 0) throw win32Error(code, targetPath(installDir, target));
  });
}

// null when nothing would stop the updater, or the first problem's code and
// its line.
function check(installDir, appName) {
  return guarded(async (api) => {
    requireString(installDir, 'the install directory');
    requireString(appName, 'the application name');
    // Room for a line with two paths of the longest length.
    const units = 3 * 32768;
    const problem = Buffer.alloc(units * 2);
    const code = await run(api.check, installDir, appName, problem, units);
    if (code === 0) return null;
    const text = utf16z(problem);
    // A bad argument has no line: it is no problem of the install directory.
    if (text === '') throw win32Error(code, installDir);
    return { code, problem: text };
  });
}

function utf16z(buffer) {
  let end = 0;
  while (end + 1 < buffer.length && buffer.readUInt16LE(end) !== 0) end += 2;
  return buffer.toString('utf16le', 0, end);
}

function discard(installDir) {
  return guarded(async (api) => {
    requireString(installDir, 'the install directory');
    const removed = [0];
    const code = await run(api.discard, installDir, removed);
    if (code !== 0) throw win32Error(code, installDir, { removed: removed[0] });
    return removed[0];
  });
}

function handOver(installDir, appName, given) {
  const options = given ?? {};
  return guarded(async (api) => {
    requireString(installDir, 'the install directory');
    requireString(appName, 'the application name');
    const log = options.log === undefined || options.log === null ? null : options.log;
    if (log !== null) requireString(log, 'the log');
    let code;
    if (!options.watch) {
      code = await run(api.handOver, installDir, appName, log);
    } else if (options.giveUpAfter === undefined && options.window === undefined) {
      code = await run(api.handOverWatched, installDir, appName, log);
    } else {
      const giveUpAfter = options.giveUpAfter ?? 0;
      if (!Number.isInteger(giveUpAfter) || giveUpAfter < 0 || giveUpAfter > 0xffffffff) {
        throw invalid('giveUpAfter is not a whole number of seconds', installDir);
      }
      const window = options.window ?? null;
      if (window !== null) requireString(window, 'the window title');
      const watch = { size: api.watchOptionsSize, give_up_after_seconds: giveUpAfter, window_title: window };
      code = await run(api.handOverWatchedEx, installDir, appName, log, watch);
    }
    if (code !== 0) throw win32Error(code, installDir);
  });
}

function recover(installDir, appName, options) {
  return guarded(async (api) => {
    requireString(installDir, 'the install directory');
    requireString(appName, 'the application name');
    requireString(options?.log, 'the log');
    const code = await run(api.recover, installDir, appName, options.log);
    if (code === 0) return 'none';
    if (code === ERROR_BUSY) return 'busy';
    if (code === ERROR_SUCCESS_RESTART_REQUIRED) return 'restarting';
    throw win32Error(code, installDir);
  });
}

// The spelling of each UPDATE_OUTCOME_..., as update-stage.exe's outcome
// command prints it too.
const RESULTS = { 1: 'done', 2: 'rolled-back', 3: 'incomplete' };
// Units for the outcome's path: any Windows path and its NUL.
const PATH_UNITS = 32768;

function lastOutcome(installDir) {
  return guarded(async (api) => {
    requireString(installDir, 'the install directory');
    const where = Buffer.alloc(PATH_UNITS * 2);
    const outcome = {
      size: api.outcomeSize,
      result: 0,
      recovered: 0,
      has_status: 0,
      status: 0,
      error_code: 0,
      put_back: 0,
      path_length: 0,
      path: where,
      path_size: PATH_UNITS,
    };
    const code = await run(api.lastOutcome, installDir, outcome);
    if (code === ERROR_FILE_NOT_FOUND) return null;
    if (code !== 0) throw win32Error(code, installDir);
    const result = RESULTS[outcome.result];
    if (result === undefined || outcome.path_length >= PATH_UNITS) throw win32Error(ERROR_INVALID_DATA, installDir);
    return {
      result,
      recovered: outcome.recovered !== 0,
      status: outcome.has_status !== 0 ? outcome.status : null,
      errorCode: outcome.error_code,
      path: outcome.path_length === 0 ? null : where.toString('utf16le', 0, 2 * outcome.path_length),
      putBack: outcome.put_back,
    };
  });
}

// N of the argument "--update-failed=N" with which the watcher restarts
// the application after an update that did not finish; null without one.
function updateFailed(argv = process.argv) {
  for (const arg of argv) {
    const match = /^--update-failed=([0-9]{1,10})$/.exec(arg);
    if (match) {
      const n = Number(match[1]);
      if (n <= 0xffffffff) return n;
    }
  }
  return null;
}

module.exports = {
  createStageStream,
  stageFile,
  stageNewFile,
  stageRemoval,
  check,
  discard,
  handOver,
  recover,
  lastOutcome,
  updateFailed,
};
